#pragma once
// The JSON state files of the staging tree (source index, manifests): an
// object {"<member>": {...}, "version": 1}, read leniently and written in one
// fixed text form.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace tovik::preingest {

// The object under `member` of the version-1 state file `file`. A missing
// file, another version or another shape gives an empty object silently; a
// file that cannot be read or parsed gives an empty object and the warning
// `unreadable_warning` (one "%s": the path) on the "tovik" logger.
nlohmann::json load_state_member(const std::filesystem::path& file, std::string_view member,
                                 std::string_view unreadable_warning);

// As load_state_member, for readers that must not take a file they cannot use for an empty one:
// a file that is there but cannot be read or is not JSON throws util::fs::FsError naming it
// ("cannot read '<file>': <why>").
nlohmann::json read_state_member(const std::filesystem::path& file, std::string_view member);

// {"<member>": value, "version": 1} with sorted keys, 2-space indent, ASCII only, no final newline.
std::string state_text(std::string_view member, const nlohmann::json& value);

// Writes `text` to `file` atomically, creating its folder.
void write_state(const std::filesystem::path& file, const std::string& text);

// As write_state, unless `file` already holds exactly `text`; whether it wrote.
bool write_state_if_changed(const std::filesystem::path& file, const std::string& text);

}  // namespace tovik::preingest
