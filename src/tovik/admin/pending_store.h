#pragma once
// The staged write-back store as promotion reads it: proposals wait as JSON
// files in <persist_dir>/write_back/pending/<axis>/ and move, once promoted,
// to the mirror folder with "promoted" in place of "pending".

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovik/core/models.h"

namespace tovik::admin {

// <persist_dir>/write_back/<state>/<axis>.
std::filesystem::path write_back_dir(const std::filesystem::path& persist_dir, std::string_view state,
                                     std::string_view axis);

// Every "*.json" file of the axis's pending folder in file-name order, each
// read and parsed before the list is returned; none for a missing folder.
// Throws for a file that cannot be read or is not JSON.
std::vector<std::pair<std::filesystem::path, core::Value>> iter_pending(const std::filesystem::path& persist_dir,
                                                                         std::string_view axis);

// Moves `pending_file` into the axis's promoted folder (created when missing)
// under the same name, replacing a file of that name.
void archive_promoted(const std::filesystem::path& persist_dir, std::string_view axis,
                      const std::filesystem::path& pending_file);

// The document a pending record becomes: its "id" and "body", its
// "metadata" followed by "title", "provenance_source" and
// "provenance_recorded_at" (replacing same-named keys in place). Throws
// std::invalid_argument for a record without "id" or "body", or whose
// "metadata" or "provenance" is set to something other than an object.
core::Document document_from_record(const core::Value& record);

}  // namespace tovik::admin
