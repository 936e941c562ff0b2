#pragma once
// The code runs going on in a store, each with the folder it reads. A run's folder counts as its
// project's once the run has stored documents from it and its manifest names it; until then this
// record stands for it, so that two runs whose folders overlap never both pass their check
// (code_origins). A record counts while its process lives: one a dead run left counts for nothing
// and goes at the next look.

#include <filesystem>
#include <string>
#include <vector>

#include "tovik/util/fs.h"

namespace tovik::ingestion {

struct RunningCode {
  std::string project;
  std::string environment;
  std::filesystem::path folder;
};

// This process's record of its code run, until the object goes. Take it under lock_code_folders,
// with the check that lets the run go on.
class CodeRunRecord {
 public:
  CodeRunRecord(const std::filesystem::path& persist_dir, const RunningCode& run);
  CodeRunRecord(CodeRunRecord&& other) noexcept;
  CodeRunRecord& operator=(CodeRunRecord&&) = delete;
  CodeRunRecord(const CodeRunRecord&) = delete;
  CodeRunRecord& operator=(const CodeRunRecord&) = delete;
  ~CodeRunRecord();

 private:
  std::filesystem::path file_;
  util::fs::FileLock held_;
};

// The code runs going on in the store now, as their records name them.
std::vector<RunningCode> running_code(const std::filesystem::path& persist_dir);

// Held over a check of the store's code folders and what it records (a run's record, a binding),
// so that two such checks never pass side by side. Creates the store folder when missing.
util::fs::FileLock lock_code_folders(const std::filesystem::path& persist_dir);

}  // namespace tovik::ingestion
