#include "tovik/ingestion/code_runs.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "tovik/layout/store_files.h"
#include "tovik/util/hash.h"
#include "tovik/util/json.h"
#include "tovik/util/state_file.h"

namespace tovik::ingestion {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kRecordSuffix = ".json";

// A fresh name: the records of runs in other pid namespaces sharing the store never meet.
stdfs::path new_record(const stdfs::path& persist_dir) {
  const stdfs::path folder = layout::code_runs_dir(persist_dir);
  stdfs::create_directories(folder);
  return folder / (util::hash::random_hex(16) + std::string(kRecordSuffix));
}

void remove_record(const stdfs::path& file) {
  std::error_code ignored;
  stdfs::remove(file, ignored);
  stdfs::remove(util::fs::lock_path_for(file), ignored);
}

std::optional<RunningCode> read_record(const stdfs::path& file) {
  try {
    const nlohmann::json record = util::json::loads(util::state_file::read_bytes(file));
    return RunningCode{record.at("project").get<std::string>(), record.at("environment").get<std::string>(),
                       record.at("folder").get<std::string>()};
  } catch (const std::exception&) {
    return std::nullopt;  // gone meanwhile, or not one of these records
  }
}

// Whether a run holds the record; true also when this process cannot tell (a store it may not
// write to), so that the run counts.
bool held_by_a_run(const stdfs::path& file) {
  try {
    return !util::fs::FileLock::try_lock(file);
  } catch (const util::fs::FsError&) {
    return true;
  }
}

}  // namespace

// Locked before the record is written and unlocked after it is removed: a record that is there
// and unlocked was left by a run that died.
CodeRunRecord::CodeRunRecord(const stdfs::path& persist_dir, const RunningCode& run)
    : file_(new_record(persist_dir)), held_(file_) {
  const nlohmann::json record{{"project", run.project}, {"environment", run.environment}, {"folder", run.folder.string()}};
  util::fs::atomic_write(file_, util::json::dumps(record));
}

CodeRunRecord::CodeRunRecord(CodeRunRecord&& other) noexcept
    : file_(std::exchange(other.file_, {})), held_(std::move(other.held_)) {}

CodeRunRecord::~CodeRunRecord() {
  if (!file_.empty()) remove_record(file_);
}

std::vector<RunningCode> running_code(const stdfs::path& persist_dir) {
  std::vector<RunningCode> found;
  std::error_code ec;
  for (stdfs::directory_iterator it(layout::code_runs_dir(persist_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path& file = it->path();
    if (!file.filename().string().ends_with(kRecordSuffix)) continue;
    if (!held_by_a_run(file)) {
      remove_record(file);
      continue;
    }
    if (auto run = read_record(file)) found.push_back(std::move(*run));
  }
  return found;
}

util::fs::FileLock lock_code_folders(const stdfs::path& persist_dir) {
  stdfs::create_directories(persist_dir);
  return util::fs::FileLock(layout::code_runs_dir(persist_dir));
}

}  // namespace tovik::ingestion
