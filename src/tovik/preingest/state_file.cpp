/*
 * Two readers and two writers for small versioned JSON files. Both readers take the file's status
 * from read_json and hand a parsed value to member_of, so they differ only in how they treat a
 * file that is there but unusable: one warns and returns an empty object, the other throws. On the
 * writing side, state_text gives equal values the same text, and write_state_if_changed relies on
 * that, because it compares bytes and not parsed JSON.
 */
#include "tovik/preingest/state_file.h"

#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/log.h"
#include "tovik/util/state_file.h"
#include "tovik/util/text.h"

namespace tovik::preingest {

namespace {

// The object under `member` of a version-1 state; an empty object for another version or shape.
nlohmann::json member_of(nlohmann::json& state, std::string_view member) {
  const std::string key(member);
  // The tests run left to right, so the version is looked up only in an object that has one.
  // Comparing as double accepts 1.0 as well as 1; the string "1" is refused.
  if (!state.is_object() || !state.contains("version") || !state["version"].is_number() ||
      state["version"].get<double>() != 1) {
    return nlohmann::json::object();
  }
  if (!state.contains(key) || !state[key].is_object()) return nlohmann::json::object();
  return state[key];
}

}  // namespace

nlohmann::json load_state_member(const std::filesystem::path& file, std::string_view member,
                                 std::string_view unreadable_warning) {
  using util::state_file::Status;
  auto read = util::state_file::read_json(file);
  if (read.status != Status::Read) {
    if (read.status != Status::Missing) util::log::get_logger("tovik").warning(unreadable_warning, file);
    return nlohmann::json::object();
  }
  return member_of(read.value, member);
}

nlohmann::json read_state_member(const std::filesystem::path& file, std::string_view member) {
  using util::state_file::Status;
  auto read = util::state_file::read_json(file);
  if (read.status == Status::Unreadable) throw util::fs::FsError(read.reason, file, read.code);
  if (read.status == Status::NotJson) {
    throw util::fs::FsError("cannot read " + util::text::py_repr(file.native()) + ": not JSON (" + read.reason + ")",
                            file, std::make_error_code(std::errc::illegal_byte_sequence));
  }
  if (read.status == Status::Missing) return nlohmann::json::object();
  return member_of(read.value, member);
}

std::string state_text(std::string_view member, const nlohmann::json& value) {
  const nlohmann::json version = 1;
  return util::json::dumps_object({{member, &value}, {"version", &version}},
                                  {.indent = 2, .sort_keys = true, .ensure_ascii = true});
}

void write_state(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  util::fs::atomic_write(file, text);
}

bool write_state_if_changed(const std::filesystem::path& file, const std::string& text) {
  try {
    // A failed read throws FsError and control falls through to the write, so a missing file
    // counts as changed. An error from write_state itself arises outside the try and reaches the
    // caller.
    if (util::state_file::read_bytes(file) == text) return false;
  } catch (const util::fs::FsError&) {
    // missing or unreadable: written below
  }
  write_state(file, text);
  return true;
}

}  // namespace tovik::preingest
