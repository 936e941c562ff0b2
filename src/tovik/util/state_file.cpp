#include "tovik/util/state_file.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/time.h"

namespace tovik::util::state_file {

namespace stdfs = std::filesystem;

namespace {

// Past this many files kept aside in one second something is wrong: stop rather than loop.
constexpr int kMaxAsideSuffix = 1000;

template <class Json, class Parse>
Parsed<Json> parse(const stdfs::path& file, Parse&& loads) {
  Contents contents = read(file);
  Parsed<Json> out{.status = contents.status, .reason = std::move(contents.reason), .code = contents.code};
  if (contents.status != Status::Read) return out;
  try {
    out.value = loads(contents.text);
  } catch (const json::JsonError& e) {
    out.status = Status::NotJson;
    out.reason = e.what();
  }
  return out;
}

// Renames `from` to `to` unless `to` exists; false when it does.
bool rename_unless_taken(const stdfs::path& from, const stdfs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  const int error = errno;
  if (error == EEXIST) return false;
  throw fs::FsError("cannot keep " + from.string() + " aside as " + to.string() + ": " +
                        std::generic_category().message(error),
                    from, std::error_code(error, std::generic_category()));
}

}  // namespace

Contents read(const stdfs::path& file) {
  Contents out;
  try {
    out.text = fs::read_file(file);
    out.status = Status::Read;
  } catch (const fs::FsError& e) {
    if (e.not_found()) return out;
    out.status = Status::Unreadable;
    out.reason = e.what();
    out.code = e.code();
  }
  return out;
}

Parsed<nlohmann::json> read_json(const stdfs::path& file) {
  return parse<nlohmann::json>(file, [](std::string_view text) { return json::loads(text); });
}

Parsed<nlohmann::ordered_json> read_ordered_json(const stdfs::path& file) {
  return parse<nlohmann::ordered_json>(file, [](std::string_view text) { return json::loads_ordered(text); });
}

stdfs::path keep_aside(const stdfs::path& file) {
  std::string stamp = time::utc_stamp();
  std::erase(stamp, ':');
  std::erase(stamp, '-');
  stdfs::path first = file;
  first += ".unreadable-" + stamp;
  if (rename_unless_taken(file, first)) return first;
  for (int suffix = 2; suffix <= kMaxAsideSuffix; ++suffix) {
    stdfs::path next = first;
    next += "-" + std::to_string(suffix);
    if (rename_unless_taken(file, next)) return next;
  }
  throw fs::FsError("cannot keep " + file.string() + " aside: too many files already kept as " + first.string(),
                    file, std::make_error_code(std::errc::file_exists));
}

void remove(const stdfs::path& file) {
  std::error_code ec;
  stdfs::remove(file, ec);
  if (ec) throw fs::FsError("cannot remove " + file.string(), file, ec);
}

void update(const stdfs::path& file, const std::function<std::optional<std::string>(const Contents&)>& change,
            const UpdateOptions& options) {
  if (file.has_parent_path()) stdfs::create_directories(file.parent_path());
  const fs::FileLock lock(file, options.lock_timeout);
  const std::optional<std::string> text = change(read(file));
  if (text) fs::atomic_write(file, *text);
}

}  // namespace tovik::util::state_file
