#pragma once
// A collection rebuilt beside its live one: written whole into a table of its
// own, then swapped into the live name in one step, so readers see the old
// collection or the new one and an interrupted rebuild leaves the old one
// answering. The embedding-model record follows the swap.

#include <filesystem>
#include <string>
#include <vector>

namespace tovik::stores {

// Removes the table and the model record of the rebuild collection `fresh`
// (what an interrupted rebuild left behind); nothing when there is none.
void discard_rebuild(const std::filesystem::path& persist_dir, const std::string& fresh);

// Moves the table of `fresh` to the name of `live`, replacing it, and records
// `model` as the model of `live` (the record of `fresh` goes). Throws
// vecdb::TableNotFound when `fresh` has no table.
void swap_in_rebuild(const std::filesystem::path& persist_dir, const std::string& fresh, const std::string& live,
                     const std::string& model);

// Whether the rebuild collection `fresh` has a table: a run that wrote no
// vectors made none, and has nothing to swap in.
bool rebuild_written(const std::filesystem::path& persist_dir, const std::string& fresh);

// The document ids `collection` holds as it is (its table is never created).
std::vector<std::string> stored_doc_ids(const std::filesystem::path& persist_dir, const std::string& collection);

}  // namespace tovik::stores
