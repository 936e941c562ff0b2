#pragma once

// Which files of a code tree mention a spec id. An id matches literally and case-sensitively, and
// only as a token: both of its ends must lie on a word boundary (a word character on exactly one
// side; letters and digits of any script and "_" are word characters). Files are read in blocks,
// so any size fits in bounded memory; bytes that are not UTF-8 are dropped before matching. The
// scan never fails on the file system: what it cannot read, it leaves out.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovik/util/fs.h"

namespace tovik::audit {

// The file suffixes scanned (compared lower-cased) and the directory names never entered.
extern const std::vector<std::string_view> _SCAN_EXTENSIONS;
extern const std::vector<std::string_view> _SKIP_DIRS;

// The lower-cased suffix of a file name ("main.PY" -> ".py"); "" when the name's last dot is its
// first or last character, or it has none (".env", "Makefile").
std::string lower_suffix(std::string_view name);
// Whether a file of this name is scanned.
bool is_scanned_name(std::string_view name);

// A set of spec ids, prepared once for matching in many texts (a byte automaton).
class SpecIdMatcher {
 public:
  explicit SpecIdMatcher(std::vector<std::string> ids);

  const std::vector<std::string>& ids() const { return ids_; }
  // Whether the id at `index` occurs as a token in the UTF-8 `text`.
  bool contains(std::string_view text, std::size_t index) const;
  // Sets found[i] for every id i that occurs as a token in the file; false when the file cannot
  // be read (missing, a directory, no permission). `found` must hold one entry per id.
  // With `walked`, only while the file opened is that one (not exchanged since it was found).
  bool scan_file(const std::filesystem::path& path, std::vector<char>& found,
                 const std::optional<util::fs::FileIdentity>& walked = std::nullopt) const;

  // Calls on_match(id index) for each token occurrence in `window` that starts at or after
  // `first_start` and whose following character is known (or `at_end`). `at_start`: the window
  // begins the text, so nothing precedes it. Internal to the block reader; public for tests.
  void match_window(std::string_view window, std::size_t first_start, bool at_start, bool at_end,
                    const std::function<void(std::size_t)>& on_match) const;

 private:
  std::vector<std::string> ids_;
  std::size_t longest_ = 0;
  int classes_ = 1;
  unsigned char byte_class_[256] = {};
  std::vector<char> first_is_word_;  // per id: whether its first character is a word character
  std::vector<char> last_is_word_;   // per id: the same for its last character
  std::vector<int> next_;                 // state * classes_ + byte class -> state
  std::vector<std::vector<int>> output_;  // state -> the ids that end there
};

namespace detail {

// The "/"-separated paths, relative to `root`, of the scanned files under it that mention
// `spec_id`, in path order. Nothing for a root that is missing or not a directory.
std::vector<std::string> _scan_codebase_for_id(const std::filesystem::path& root, const std::string& spec_id);

// Whether the file at `path` mentions `spec_id`; false when it cannot be read, or, with `found`,
// is not that file any more.
bool _file_references_id(const std::filesystem::path& path, const std::string& spec_id,
                         const std::optional<util::fs::FileIdentity>& found = std::nullopt);

}  // namespace detail

// Every (relative path, id) pair of the tree at once, with `threads` readers (0: one per core),
// sorted by path then id order. For many ids over large trees. The walk enters none of the
// `fenced` folders wherever it meets them (another project's pinned code folders), and each file
// is read only while it is the file the walk found.
std::vector<std::pair<std::string, std::string>> scan_codebase_for_ids(
    const std::filesystem::path& root, const std::vector<std::string>& ids, unsigned threads = 0,
    const std::vector<util::fs::FolderIdentity>& fenced = {});

}  // namespace tovik::audit
