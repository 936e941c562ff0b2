#pragma once

// Dotenv files: reading the assignments the settings loader uses, and
// changing one key in place with an audit comment above the changed line.
//
// Which line holds a key's value: the FIRST assignment line of the key wins,
// for the reader and the editor alike. The editor replaces the first line that
// begins with "KEY=" and leaves later duplicates alone; the reader takes the
// first "NAME=value" line of a name and ignores later ones. Both see only
// assignments that start at the first column with no space before "=", so an
// indented or "export"-prefixed line is neither read nor edited. The one
// difference left: the reader compares names without regard to case (a
// "tovik_top_k=" line sets top_k), the editor matches the key as written.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::config {

// A dotenv file that cannot be used as text (not UTF-8). One line, naming the file.
class DotenvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A change commit_change refuses before touching the file: a key that is not
// [A-Z_][A-Z0-9_]*, or a value that is not one line of UTF-8 text.
class InvalidDotenvChange : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---- reading, for the settings loader --------------------------------------

struct DotenvAssignment {
  std::string name;   // as written
  std::string value;  // trimmed; one pair of enclosing ' or " quotes removed
  std::size_t line = 0;  // 1-based
};

// The assignments of `path` in file order, one per name (the first; names
// compared without regard to ASCII case). A missing file or a folder gives
// none. Blank lines and lines starting with "#" are skipped; any other line
// that is not NAME=value is skipped with a warning naming the file and line
// (never its content, which may be a secret). Throws DotenvError for text that
// is not UTF-8 and util::fs::FsError when the file cannot be read, also when
// something else than a regular file stands there (a FIFO is never waited on).
std::vector<DotenvAssignment> read_assignments(const std::filesystem::path& path);

// ---- editing one key ------------------------------------------------------

// The lines of `path` without their terminators, split at every line boundary
// (\n, \r, \r\n, \v, \f, \x1c-\x1e, U+0085, U+2028, U+2029). A missing file or
// a folder gives none. Throws DotenvError for text that is not UTF-8 and
// util::fs::FsError as read_assignments.
std::vector<std::string> read_env(const std::filesystem::path& path);

// The value on the first line that, trimmed, reads KEY=value with exactly
// `key`; the value carries no trailing white space. nullopt when none does.
std::optional<std::string> find_value(const std::vector<std::string>& lines, std::string_view key);

// `lines` with the first line that begins with key + "=" replaced by
// key + "=" + value, and the replaced value (text after the first "="); when
// no line matches, the assignment is appended (after an empty separator line
// unless the last line is blank) and the previous value is nullopt.
std::pair<std::vector<std::string>, std::optional<std::string>> update_or_append(
    const std::vector<std::string>& lines, std::string_view key, std::string_view value);

// "# changed via MCP at <UTC stamp> (was: <old value or <unset>>)".
std::string audit_comment(const std::optional<std::string>& old_value);

// `lines` with audit_comment(old_value) inserted above the first line that
// begins with key + "=" (appended when there is none).
std::vector<std::string> add_audit_comment(const std::vector<std::string>& lines, std::string_view key,
                                           const std::optional<std::string>& old_value);

// Replaces `path` atomically with `lines` joined by "\n" plus one final "\n",
// creating missing folders. An existing file keeps its mode; a new one is 0600.
void atomic_write(const std::filesystem::path& path, const std::vector<std::string>& lines);

// Sets `key` to `value` in the dotenv file `path` and records the change in an
// audit comment directly above the line; returns the previous value, nullopt
// when the key had no line. The file is created (with its folders) when
// missing. Changes of one file are serialised, across threads and processes.
// Throws InvalidDotenvChange before touching anything for a bad key or value,
// and util::fs::FsError, leaving it in place, for a file that cannot be read.
std::optional<std::string> commit_change(const std::filesystem::path& path, std::string_view key,
                                         std::string_view value);

// Read-modify-write of a dotenv file under its lock: `edit` gets the current
// text (nullopt when the file does not exist) and returns the new text, or
// nullopt to leave the file as it is. It is called once without the lock and,
// when it has something to write, again under the lock with a fresh read, so
// an edit with nothing to do creates nothing. Text that is not UTF-8 raises
// DotenvError, a file that cannot be read util::fs::FsError, before `edit` runs.
void edit_dotenv_file(const std::filesystem::path& path,
                      const std::function<std::optional<std::string>(const std::optional<std::string>&)>& edit);

}  // namespace tovik::config
