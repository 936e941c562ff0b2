/*
 * Reads dotenv files in two ways: as parsed assignments for the settings, and as raw lines for
 * changing one key while keeping the others. A change runs from text to lines, replaces or appends
 * the assignment, puts an audit comment above it, and joins the lines into text that replaces the
 * file atomically. The line helpers work on copies and touch no file; locking and the second read
 * sit in edit_dotenv_file, through which commit_change does its work.
 */
#include "tovik/config/env_file.h"

#include "tovik/util/fs.h"
#include "tovik/util/log.h"
#include "tovik/util/state_file.h"
#include "tovik/util/text.h"
#include "tovik/util/time.h"

#include <algorithm>
#include <system_error>

namespace tovik::config {
namespace fs = std::filesystem;
namespace text = util::text;

namespace {

constexpr unsigned kNewDotenvMode = 0600;  // a dotenv file may hold secrets

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9'); }

// The empty test comes first because key[0] needs at least one character.
bool is_upper_key(std::string_view key) {
  return !key.empty() && is_key_start(key[0]) && std::all_of(key.begin(), key.end(), is_key_char);
}

// Wider than is_upper_key in that it takes lower case too. A space fails it, so "export A" is not
// a name.
bool is_name(std::string_view name) {
  auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto rest = [&](char c) { return start(c) || (c >= '0' && c <= '9'); };
  return !name.empty() && start(name[0]) && std::all_of(name.begin(), name.end(), rest);
}

// A value containing one of these would come back as two lines at the next read, so commit_change
// refuses it.
bool is_line_boundary(char32_t cp) {
  switch (cp) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// The size test keeps line[key.size()] in range, and the "=" test stops key "A" from matching
// "AB=1".
bool starts_with_key(std::string_view line, std::string_view key) {
  return line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=';
}

// The whole file as UTF-8 text, or nullopt when there is no file (nothing by that name, or a
// folder). Anything else in its place (a FIFO, a device, a socket) is refused as unreadable,
// never waited on, and never replaced by a write that took it for a missing file.
std::optional<std::string> read_text_file(const fs::path& path) {
  std::string bytes;
  try {
    bytes = util::state_file::read_bytes(path);
  } catch (const util::fs::FsError& e) {
    if (e.not_found() || e.code() == std::errc::not_a_directory || e.code() == std::errc::is_a_directory) {
      return std::nullopt;
    }
    throw;
  }
  if (!text::is_valid_utf8(bytes)) throw DotenvError(path.string() + ": not valid UTF-8 text");
  return bytes;
}

// Copies the lines, since the views from splitlines point into content, which in read_env is gone
// once the function returns.
std::vector<std::string> to_lines(std::string_view content) {
  std::vector<std::string> lines;
  for (std::string_view line : text::splitlines(content)) lines.emplace_back(line);
  return lines;
}

// {"A=1"} becomes "A=1\n", and an empty list becomes a single "\n".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out = text::join(lines, "\n");
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

void write_text(const fs::path& path, std::string_view content) {
  // A bare file name has no parent path, and there is then no folder to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  util::fs::atomic_write(path, content, {.new_file_mode = kNewDotenvMode});
}

}  // namespace

std::vector<DotenvAssignment> read_assignments(const fs::path& path) {
  std::vector<DotenvAssignment> out;
  const std::optional<std::string> content = read_text_file(path);
  if (!content) return out;
  std::size_t number = 0;
  for (std::string_view line : text::splitlines(*content)) {
    // Counted before any line is skipped, so it matches the line in the file: after one blank
    // line, "A=1" is number 2.
    ++number;
    const std::string_view stripped = text::strip(line);
    if (stripped.empty() || stripped.front() == '#') continue;
    const std::size_t eq = line.find('=');
    // Tests the line as it stands, not the stripped copy, so " A=1" and "A =1" are both ignored
    // with a warning.
    if (eq == std::string_view::npos || !is_name(line.substr(0, eq))) {
      util::log::get_logger("tovik.config")
          .warning("%s:%d: ignored a line that is not NAME=value", path.string(), number);
      continue;
    }
    const std::string name(line.substr(0, eq));
    const std::string lowered = text::ascii_lower(name);
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const DotenvAssignment& a) { return text::ascii_lower(a.name) == lowered; });
    if (seen) continue;  // the first assignment of a name wins
    std::string_view value = text::strip(line.substr(eq + 1));
    // Both ends must be the same quote, and a lone quote character is kept because the size must
    // be at least 2. Trimming came first, so spaces inside the quotes survive: ' x ' gives x with
    // a space on each side.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out.push_back({name, std::string(value), number});
  }
  return out;
}

std::vector<std::string> read_env(const fs::path& path) {
  const std::optional<std::string> content = read_text_file(path);
  return content ? to_lines(*content) : std::vector<std::string>{};
}

std::optional<std::string> find_value(const std::vector<std::string>& lines, std::string_view key) {
  if (!is_upper_key(key)) return std::nullopt;
  for (const std::string& line : lines) {
    // Trimming the whole line also removes white space after the value. Quotes around the value
    // stay, unlike in read_assignments.
    const std::string_view stripped = text::strip(line);
    const std::size_t eq = stripped.find('=');
    if (eq == std::string_view::npos || !is_upper_key(stripped.substr(0, eq))) continue;
    if (stripped.substr(0, eq) == key) return std::string(stripped.substr(eq + 1));
  }
  return std::nullopt;
}

// With key A and value 3, {"A=1", "A=2"} becomes {"A=3", "A=2"} and the previous value is "1".
std::pair<std::vector<std::string>, std::optional<std::string>> update_or_append(
    const std::vector<std::string>& lines, std::string_view key, std::string_view value) {
  std::vector<std::string> out;
  // Room for a separator line and the appended assignment.
  out.reserve(lines.size() + 2);
  // Also serves as the flag that the key was found. A line "KEY=" sets it to an empty string,
  // which still counts as found.
  std::optional<std::string> previous;
  std::string assignment = std::string(key) + "=" + std::string(value);
  for (const std::string& line : lines) {
    if (!previous && starts_with_key(line, key)) {
      previous = line.substr(key.size() + 1);
      out.push_back(assignment);
    } else {
      out.push_back(line);
    }
  }
  if (!previous) {
    // {"B=1"} becomes {"B=1", "", "A=3"}, while an empty list becomes just {"A=3"}.
    if (!out.empty() && !text::strip(out.back()).empty()) out.emplace_back();
    out.push_back(std::move(assignment));
  }
  return {std::move(out), std::move(previous)};
}

// An empty old value shows as "(was: )", so it can be told apart from a key that had no line.
std::string audit_comment(const std::optional<std::string>& old_value) {
  return "# changed via MCP at " + util::time::utc_stamp() + " (was: " + old_value.value_or("<unset>") + ")";
}

std::vector<std::string> add_audit_comment(const std::vector<std::string>& lines, std::string_view key,
                                           const std::optional<std::string>& old_value) {
  std::string comment = audit_comment(old_value);
  std::vector<std::string> out;
  out.reserve(lines.size() + 1);
  bool inserted = false;
  for (const std::string& line : lines) {
    // Matches the same way as update_or_append, so when commit_change passes on that result, the
    // first match is the line just written.
    if (!inserted && starts_with_key(line, key)) {
      out.push_back(comment);
      inserted = true;
    }
    out.push_back(line);
  }
  if (!inserted) out.push_back(std::move(comment));
  return out;
}

void atomic_write(const fs::path& path, const std::vector<std::string>& lines) { write_text(path, join_lines(lines)); }

// Because edit can run twice, it must work only from the text it is given and not build on its
// first run.
void edit_dotenv_file(const fs::path& path,
                      const std::function<std::optional<std::string>(const std::optional<std::string>&)>& edit) {
  // A look without the lock first, so that an edit with nothing to do creates nothing (not even the lock file).
  if (!edit(read_text_file(path))) return;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  util::fs::FileLock lock(path);
  // The result of the first look is dropped, as another process may have changed the file before
  // the lock was taken. This second run may also decide that nothing is left to do.
  const std::optional<std::string> updated = edit(read_text_file(path));
  if (updated) write_text(path, *updated);
}

std::optional<std::string> commit_change(const fs::path& path, std::string_view key, std::string_view value) {
  if (!is_upper_key(key)) {
    throw InvalidDotenvChange("invalid dotenv key " + text::py_repr(key) + ": must match [A-Z_][A-Z0-9_]*");
  }
  if (!text::is_valid_utf8(value)) throw InvalidDotenvChange("value for " + std::string(key) + " is not UTF-8 text");
  // Checked as code points because some boundaries take several bytes in UTF-8; U+2028 takes
  // three. The validity test above has to come first.
  const std::u32string code_points = text::to_code_points(value);
  if (std::any_of(code_points.begin(), code_points.end(), is_line_boundary)) {
    throw InvalidDotenvChange("value for " + std::string(key) + " must be a single line");
  }
  std::optional<std::string> previous;
  // This edit always returns text, so it runs twice when nothing throws. The second run overwrites
  // previous, and the value returned is the one replaced under the lock.
  edit_dotenv_file(path, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
    auto [updated, old_value] = update_or_append(current ? to_lines(*current) : std::vector<std::string>{}, key, value);
    previous = old_value;
    return join_lines(add_audit_comment(updated, key, old_value));
  });
  return previous;
}

}  // namespace tovik::config
