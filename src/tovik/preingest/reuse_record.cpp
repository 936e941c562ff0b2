#include "tovik/preingest/reuse_record.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tovik/util/fs.h"

namespace tovik::preingest {
namespace {

constexpr int kVersion = 1;

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

nlohmann::json stamp_json(const FileStamp& s) { return {s.size, s.mtime_ns, s.ctime_ns, s.inode}; }

FileStamp stamp_from(const nlohmann::json& j) {
  return {j.at(0).get<std::uint64_t>(), j.at(1).get<std::int64_t>(), j.at(2).get<std::int64_t>(),
          j.at(3).get<std::uint64_t>()};
}

}  // namespace

std::optional<FileStamp> stamp_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim),
                   static_cast<std::uint64_t>(st.st_ino)};
}

ReuseRecord load_reuse_record(const std::filesystem::path& file, const std::string& fingerprint) {
  ReuseRecord record;
  try {
    const nlohmann::json data = nlohmann::json::parse(util::fs::read_file(file));
    if (data.value("version", 0) != kVersion || data.value("converter", std::string()) != fingerprint) return {};
    for (const auto& [source, e] : data.at("files").items()) {
      EarlierResult r;
      r.dest = e.at("dest").get<std::string>();
      r.source = stamp_from(e.at("source"));
      r.ok = e.at("ok").get<bool>();
      r.confidence = e.at("confidence").get<double>();
      r.warnings = e.at("warnings").get<std::vector<std::string>>();
      if (e.contains("output")) {
        r.staged = true;
        r.output = stamp_from(e.at("output"));
        r.sha256 = e.at("sha256").get<std::string>();
      }
      record.emplace(source, std::move(r));
    }
  } catch (const std::exception&) {
    return {};  // missing, unreadable or of another shape: every file is converted
  }
  return record;
}

void save_reuse_record(const std::filesystem::path& file, const std::string& fingerprint, const ReuseRecord& record) {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [source, r] : record) {
    nlohmann::json e = {{"dest", r.dest},
                        {"source", stamp_json(r.source)},
                        {"ok", r.ok},
                        {"confidence", r.confidence},
                        {"warnings", r.warnings}};
    if (r.staged) {
      e["output"] = stamp_json(r.output);
      e["sha256"] = r.sha256;
    }
    files[source] = std::move(e);
  }
  const nlohmann::json data = {{"version", kVersion}, {"converter", fingerprint}, {"files", std::move(files)}};
  std::filesystem::create_directories(file.parent_path());
  // Names of files are not always UTF-8; their bytes are kept by replacement rather than refused.
  util::fs::atomic_write(file, data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace tovik::preingest
