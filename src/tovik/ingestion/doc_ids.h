#pragma once
// The document id each staged axis's reader will give a file, computed without
// building the document (bugs, DevOps) so that an incremental plan can record
// it and later delete a vanished file's documents by id.

#include <filesystem>
#include <string>

namespace tovik::ingestion {

// The id parse_spec gives the file: its front-matter id, else the path
// relative to `root` with "/" separators. Errors of parse_spec propagate.
std::string specs_doc_id(const std::filesystem::path& path, const std::filesystem::path& root);

// The text form of the record's "id" when truthy, else the file name without
// its last suffix. Throws for an unreadable file, invalid JSON or a record that
// is not an object.
std::string bugs_doc_id(const std::filesystem::path& path, const std::filesystem::path& _root);

// The front matter's "id" when truthy, else the path relative to `root` with
// "/" separators. Front-matter errors are swallowed; throws only when the file
// cannot be read or is not UTF-8.
std::string devops_doc_id(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tovik::ingestion
