/*
 * Reads state files into a status with a reason, moves bad ones aside under a new name, and
 * rewrites them under a lock. read_bytes() throws on failure, read() turns that into a Contents,
 * and parse() adds the JSON step for both JSON readers. update() hands the result of read() to its
 * callback while holding the lock. keep_aside() and latest_kept_aside() share one naming scheme,
 * so a change to the suffix or stamp in one must be made in the other.
 */
#include "tovik/util/state_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/process.h"
#include "tovik/util/text.h"
#include "tovik/util/time.h"

namespace tovik::util::state_file {

namespace stdfs = std::filesystem;

namespace {

// Past this many files kept aside in one second something is wrong: stop rather than loop.
constexpr int kMaxAsideSuffix = 1000;

// The loader runs only on text that was read; otherwise the status, reason and code of read() pass
// through. A JsonError becomes NotJson and leaves value as it was initialised, while other
// exceptions reach the caller.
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
  // The kernel tests for the target and renames in one step, so a file that another process
  // creates under that name in between is not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Saved at once, because building the message below may change errno.
  const int error = errno;
  if (error == EEXIST) return false;
  throw fs::FsError("cannot keep " + from.string() + " aside as " + to.string() + ": " +
                        std::generic_category().message(error),
                    from, std::error_code(error, std::generic_category()));
}

[[noreturn]] void fail(const stdfs::path& file, std::error_code code) {
  throw fs::FsError("cannot read " + text::py_repr(file.native()) + ": " + code.message(), file, code);
}

// What a file that is not a regular one is, for a message.
const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

// Closes the descriptor it is given when it goes.
class OpenFile {
 public:
  // Takes ownership of an open descriptor. Copying is deleted because a second owner would close
  // the same number again, perhaps after it had been reused.
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string read_bytes(const stdfs::path& file) {
  // O_NONBLOCK lets the open of a FIFO return at once; it changes nothing for a regular file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail(file, {errno, std::generic_category()});
  const OpenFile opened(fd);
  struct stat info {};
  // The check is made on the open descriptor and not on the path, so the file examined is the one
  // that is read even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) fail(file, {errno, std::generic_category()});
  if (!S_ISREG(info.st_mode)) {
    throw NotRegularFile("cannot read " + text::py_repr(file.native()) + ": it is " + kind_of(info.st_mode) +
                             ", not a regular file",
                         file, std::make_error_code(S_ISDIR(info.st_mode) ? std::errc::is_a_directory
                                                                          : std::errc::invalid_argument));
  }
  std::string bytes;
  // The size is only a hint for the allocation. The loop reads until read() returns 0, so a file
  // that grows or reports size 0 is still read to its end; 150000 bytes may come as 65536, 65536
  // and 18928.
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      // A signal arrived before any data was read, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      fail(file, {errno, std::generic_category()});
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

Contents read(const stdfs::path& file) {
  Contents out;
  try {
    out.text = read_bytes(file);
    out.status = Status::Read;
  } catch (const fs::FsError& e) {
    // An absent file is no error here: it keeps the status a new Contents starts with, and no
    // reason. An empty file is different, since it counts as Read with empty text.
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
  // latest_kept_aside() takes the first dash after the prefix as the start of the number, so the
  // stamp itself must hold none.
  std::erase(stamp, ':');
  std::erase(stamp, '-');
  stdfs::path first = file;
  first += ".unreadable-" + stamp;
  if (rename_unless_taken(file, first)) return first;
  // The name without a number counts as the first, so numbering starts at 2 and one stamp allows
  // 1000 names in all.
  for (int suffix = 2; suffix <= kMaxAsideSuffix; ++suffix) {
    stdfs::path next = first;
    next += "-" + std::to_string(suffix);
    if (rename_unless_taken(file, next)) return next;
  }
  throw fs::FsError("cannot keep " + file.string() + " aside: too many files already kept as " + first.string(),
                    file, std::make_error_code(std::errc::file_exists));
}

std::optional<stdfs::path> latest_kept_aside(const stdfs::path& file) {
  const std::string prefix = file.filename().string() + ".unreadable-";
  // "<stamp>" before "<stamp>-2", ..., and stamps in time order: the numbered copies of one second
  // compare by their number.
  const auto order = [&prefix](const std::string& name) {
    // For a stamp S, the names S, S-2 and S-10 give the pairs (S, 1), (S, 2) and (S, 10), so S-10
    // is the latest although it sorts before S-2 as text. A tail that is not a number counts as 0,
    // below the plain name. The substr needs a name that starts with the prefix, which the loop
    // checks first.
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto dash = rest.find('-');
    const auto number = dash == std::string_view::npos ? std::optional<long long>(1) : text::parse_int(rest.substr(dash + 1));
    return std::pair(std::string(rest.substr(0, dash)), number.value_or(0));
  };
  std::optional<stdfs::path> latest;
  std::error_code ec;
  // A listing error ends the loop instead of throwing; the result is then the latest among the
  // entries seen, or nothing.
  for (stdfs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (!latest || order(latest->filename().string()) < order(name)) latest = it->path();
  }
  return latest;
}

void remove(const stdfs::path& file) {
  std::error_code ec;
  stdfs::remove(file, ec);
  // Removing a file that does not exist sets no error, so that case passes quietly.
  if (ec) throw fs::FsError("cannot remove " + file.string(), file, ec);
}

std::vector<stdfs::path> dead_writers_temp_files(const stdfs::path& folder,
                                                const std::function<bool(std::string_view name)>& admit) {
  std::vector<stdfs::path> found;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (admit && !admit(name)) continue;
    const auto writer = fs::temp_file_writer(name);
    // Files of this process and of writers not known to have ended are left out, as they may still
    // be in use.
    if (!writer || *writer == static_cast<long long>(::getpid()) || !process::has_ended(*writer)) continue;
    struct stat status {};
    // lstat does not follow links, so a symbolic link is not listed even when it points to a
    // regular file. An entry that has vanished since the listing is skipped.
    if (::lstat(it->path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) found.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

void update(const stdfs::path& file, const std::function<std::optional<std::string>(const Contents&)>& change,
            const UpdateOptions& options) {
  if (file.has_parent_path()) stdfs::create_directories(file.parent_path());
  // Held until the function returns, so reading, changing and writing form one step among callers
  // that take this lock, and no update is built on contents another has since replaced.
  const fs::FileLock lock(file, options.lock_timeout);
  // The callback is also called for a missing or unreadable file, so it must look at the status
  // before it returns new text. Returning nullopt leaves the file alone, an empty string is
  // written as an empty file, and an exception prevents the write.
  const std::optional<std::string> text = change(read(file));
  if (text) fs::atomic_write(file, *text);
}

}  // namespace tovik::util::state_file
