#pragma once
// The line that names the files an axis run passed over, so that a folder of
// the wrong file types is never ingested in silence.

#include <filesystem>
#include <string>
#include <vector>

namespace tovik::cli {

// ".docx 1, .pdf 2, (no suffix) 1": the files by lower-cased suffix, in suffix order.
std::string count_by_suffix(const std::vector<std::filesystem::path>& files);

// Logs "Skipped <n> file(s) the <label> axis does not read (it reads
// <reads>): <suffix> <count>, ..." when `skipped` is not empty, and each file
// (relative to `source`) at debug level.
void report_skipped(const std::string& label, const std::string& reads, const std::filesystem::path& source,
                    const std::vector<std::filesystem::path>& skipped);

}  // namespace tovik::cli
