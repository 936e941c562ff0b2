/*
 * Lists the staged proposals of one axis, turns a parsed record into a document and moves a
 * finished file out of the pending folder. iter_pending reads the whole folder up front, so the
 * caller can move files while walking the result. Archiving takes a file out of the next listing,
 * so it belongs after the document is stored.
 */
#include "tovik/admin/pending_store.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tovik/util/fs.h"
#include "tovik/util/json.h"

namespace tovik::admin {
namespace {

namespace stdfs = std::filesystem;
using core::Value;

// A member that counts as an empty object when absent, null or empty.
Value object_member(const Value& record, const char* key) {
  if (!record.contains(key)) return Value::object();
  const Value& member = record.at(key);
  if (member.is_object()) return member;
  // Null or an empty array reads as no member, while a non-empty string or array throws.
  if (!util::json::py_truthy(member)) return Value::object();
  throw std::invalid_argument(std::string("pending record's \"") + key + "\" is not an object");
}

std::string text_member(const Value& record, const char* key) {
  // Only an absent or null member is refused; an empty string passes.
  if (!record.contains(key) || record.at(key).is_null()) {
    throw std::invalid_argument(std::string("pending record has no \"") + key + "\"");
  }
  return util::json::py_str(record.at(key));
}

}  // namespace

stdfs::path write_back_dir(const stdfs::path& persist_dir, std::string_view state, std::string_view axis) {
  return persist_dir / "write_back" / std::string(state) / std::string(axis);
}

std::vector<std::pair<stdfs::path, Value>> iter_pending(const stdfs::path& persist_dir, std::string_view axis) {
  const stdfs::path folder = write_back_dir(persist_dir, "pending", axis);
  std::vector<stdfs::path> files;
  std::error_code ec;
  // With an error_code a missing folder gives false instead of an exception, so an axis without
  // proposals yields an empty list.
  if (!stdfs::is_directory(folder, ec)) return {};
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    if (entry.path().extension() == ".json" && entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting makes promotion repeatable. Names compare as
  // text, so "10.json" comes before "9.json".
  std::sort(files.begin(), files.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  std::vector<std::pair<stdfs::path, Value>> records;
  for (const auto& file : files) {
    try {
      records.emplace_back(file, util::json::loads_ordered(util::fs::read_file(file)));
    } catch (const std::exception& e) {
      // One bad file fails the whole listing, before the caller has any record, and the message
      // names it.
      throw std::runtime_error("cannot read pending record " + file.string() + ": " + e.what());
    }
  }
  return records;
}

void archive_promoted(const stdfs::path& persist_dir, std::string_view axis, const stdfs::path& pending_file) {
  const stdfs::path folder = write_back_dir(persist_dir, "promoted", axis);
  // The rename below does not create its target folder.
  stdfs::create_directories(folder);
  stdfs::rename(pending_file, folder / pending_file.filename());
}

core::Document document_from_record(const Value& record) {
  if (!record.is_object()) throw std::invalid_argument("pending record is not a JSON object");
  const std::string id = text_member(record, "id");
  const std::string body = text_member(record, "body");
  Value metadata = object_member(record, "metadata");
  const Value provenance = object_member(record, "provenance");
  const Value title = record.contains("title") && !record.at("title").is_null() ? record.at("title") : Value("");
  // The record's own title wins even when absent: metadata {"title": "a"} without a record title
  // ends up with "".
  metadata["title"] = title;
  metadata["provenance_source"] =
      provenance.contains("source") && !provenance.at("source").is_null() ? provenance.at("source") : Value("agent");
  metadata["provenance_recorded_at"] = provenance.contains("recorded_at") && !provenance.at("recorded_at").is_null()
                                           ? provenance.at("recorded_at")
                                           : Value("");
  return core::Document{id, body, std::move(metadata)};
}

}  // namespace tovik::admin
