/*
 * Finds which files of a code tree mention given spec ids. A scan walks the tree, keeps the names
 * with a listed suffix, then streams each file block by block through a SpecIdMatcher, which
 * follows all its ids in one pass and reports those standing as tokens. The matcher is built once
 * and only read afterwards, so the parallel scan shares one between its threads. Between blocks,
 * scan_file carries over a short tail of text, so that an id split by a block border, or ending
 * right at it, is still judged with its neighbours known.
 */
#include "tovik/audit/code_scan.h"

#include <algorithm>
#include <deque>

#include "tovik/audit/text_blocks.h"
#include "tovik/infer/char_classes.h"
#include "tovik/util/fs.h"
#include "tovik/util/parallel.h"
#include "tovik/util/process.h"
#include "tovik/util/text.h"

namespace tovik::audit {
namespace stdfs = std::filesystem;

// Compared with the output of lower_suffix, so an entry must be lower-case and start with its dot
// to match at all.
const std::vector<std::string_view> _SCAN_EXTENSIONS = {
    ".c",  ".cpp", ".cs",  ".go", ".h",  ".hpp", ".java",  ".js", ".json", ".jsx", ".kt",   ".md",
    ".php", ".py", ".rb", ".rs", ".sql", ".swift", ".toml", ".ts", ".tsx", ".yaml", ".yml"};

// Compared as exact names, case included: "build" is skipped, "Build" is entered.
const std::vector<std::string_view> _SKIP_DIRS = {
    ".cache", ".git", ".idea", ".mypy_cache", ".pytest_cache", ".ruff_cache", ".venv",
    ".vscode", "__pycache__", "build", "dist", "node_modules", "venv"};

namespace {

// The longest UTF-8 sequence in bytes. Stepping back this far from a character's start is enough
// to reach the start of the character before it.
constexpr std::size_t kMaxSequence = 4;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Expects the lead byte of valid UTF-8. It does no checking: a continuation byte would be reported
// as the start of two bytes.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// The code point of the valid UTF-8 sequence at `at`.
char32_t decode_at(std::string_view text, std::size_t at) {
  // There is no bounds check, so the whole sequence must lie inside `text`. For example C3 A9
  // gives (0x03 << 6) | 0x29 = 0xE9.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  switch (sequence_length(b(0))) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  }
}

// Where the code point that ends just before `at` starts.
std::size_t previous_start(std::string_view text, std::size_t at) {
  // `at` must be greater than 0, or this subtraction wraps around.
  std::size_t i = at - 1;
  while (i > 0 && at - i < kMaxSequence && is_continuation(static_cast<unsigned char>(text[i]))) --i;
  return i;
}

bool is_word(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
  }
  // Beyond ASCII the character table decides, so a letter such as "é" joins a word just as "e"
  // does, while punctuation such as "-" separates words.
  const auto cls = infer::CharClassTable::instance().of(cp);
  return cls == infer::CharClass::letter || cls == infer::CharClass::number;
}

bool is_skipped_dir(std::string_view name) {
  return std::find(_SKIP_DIRS.begin(), _SKIP_DIRS.end(), name) != _SKIP_DIRS.end();
}

// The scanned files under `root` (walk order), each with its status as the walk found it, or
// nothing when the root is not a directory. The `fenced` folders are not entered.
std::vector<util::fs::WalkEntry> scanned_files(const stdfs::path& root,
                                               const std::vector<util::fs::FolderIdentity>& fenced = {}) {
  std::error_code ec;
  // The error code overload makes a missing or unreadable root count as no directory instead of
  // throwing.
  if (!stdfs::is_directory(root, ec)) return {};
  std::vector<util::fs::WalkEntry> files;
  try {
    // Only the last component is compared, so a skipped name is left out at whatever depth the
    // walk meets it.
    files = util::fs::walk(root, {.skip_dir = [](const stdfs::path& rel) { return is_skipped_dir(rel.filename().native()); },
                                  .with_status = true,
                                  .fenced = fenced});
  } catch (const util::fs::FsError&) {
    // A walk that fails gives up the whole tree, not just the part that failed.
    return {};
  }
  std::erase_if(files, [](const util::fs::WalkEntry& e) { return !is_scanned_name(e.path.filename().native()); });
  return files;
}

// The file a read of `entry` must open: the one the walk found; one the walk could not examine
// matches no file.
util::fs::FileIdentity walked_identity(const util::fs::WalkEntry& entry) {
  return entry.status ? util::fs::FileIdentity::of(*entry.status) : util::fs::FileIdentity{};
}

}  // namespace

std::string lower_suffix(std::string_view name) {
  const auto dot = name.rfind('.');
  // The dot stays in the result and only the last one counts: "a.tar.GZ" gives ".gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return util::text::ascii_lower(name.substr(dot));
}

bool is_scanned_name(std::string_view name) {
  const std::string suffix = lower_suffix(name);
  return !suffix.empty() && std::find(_SCAN_EXTENSIONS.begin(), _SCAN_EXTENSIONS.end(), suffix) != _SCAN_EXTENSIONS.end();
}

// Builds an Aho-Corasick automaton in three steps: byte classes to keep the table narrow, a trie
// of the ids, then the failure links. For the ids "ab" and "b" the states are 1 "a", 2 "ab" and 3
// "b"; state 2 fails to 3, so reaching it reports both ids.
SpecIdMatcher::SpecIdMatcher(std::vector<std::string> ids) : ids_(std::move(ids)) {
  // Byte classes: 0 for bytes no id holds, one class per other byte.
  for (const auto& id : ids_) {
    longest_ = std::max(longest_, id.size());
    for (unsigned char b : id) {
      if (byte_class_[b] == 0) byte_class_[b] = static_cast<unsigned char>(classes_++);
    }
  }
  // The trie of the ids.
  next_.assign(static_cast<std::size_t>(classes_), -1);
  output_.emplace_back();
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    const std::string& id = ids_[i];
    const std::u32string cps = util::text::to_code_points(id);
    // Taken from code points, not bytes, since a single byte of a longer sequence does not tell
    // whether the character is a letter.
    first_is_word_.push_back(!cps.empty() && is_word(cps.front()));
    last_is_word_.push_back(!cps.empty() && is_word(cps.back()));
    if (id.empty()) continue;  // an empty id matches nothing
    int state = 0;
    for (unsigned char b : id) {
      int& slot = next_[static_cast<std::size_t>(state * classes_ + byte_class_[b])];
      if (slot < 0) {
        // The new state's number is its index in output_, so output_ and the rows of next_ must
        // grow together.
        slot = static_cast<int>(output_.size());
        output_.emplace_back();
        next_.resize(next_.size() + static_cast<std::size_t>(classes_), -1);
      }
      // Looked up again instead of read from `slot`, because the resize may have moved the table
      // and left that reference dangling.
      state = next_[static_cast<std::size_t>(state * classes_ + byte_class_[b])];
    }
    // Equal ids end in the same state, and each keeps its own index there.
    output_[static_cast<std::size_t>(state)].push_back(static_cast<int>(i));
  }
  // Failure links, folded into a complete transition table (breadth first).
  std::vector<int> fail(output_.size(), 0);
  std::deque<int> queue;
  // From the root a missing edge leads back to the root. The states one byte deep keep failure
  // link 0.
  for (int c = 0; c < classes_; ++c) {
    int& slot = next_[static_cast<std::size_t>(c)];
    if (slot < 0) {
      slot = 0;
    } else {
      queue.push_back(slot);
    }
  }
  while (!queue.empty()) {
    const int state = queue.front();
    queue.pop_front();
    auto& out = output_[static_cast<std::size_t>(state)];
    // The failure state is shallower, so breadth-first order has already completed both its
    // outputs and its row. Another order would copy unfinished entries.
    const auto& inherited = output_[static_cast<std::size_t>(fail[static_cast<std::size_t>(state)])];
    out.insert(out.end(), inherited.begin(), inherited.end());
    for (int c = 0; c < classes_; ++c) {
      int& slot = next_[static_cast<std::size_t>(state * classes_ + c)];
      const int via_fail = next_[static_cast<std::size_t>(fail[static_cast<std::size_t>(state)] * classes_ + c)];
      if (slot < 0) {
        slot = via_fail;
      } else {
        // The link of a child is where its parent's failure state goes on the same byte, which is
        // the longest proper suffix that is also in the trie.
        fail[static_cast<std::size_t>(slot)] = via_fail;
        queue.push_back(slot);
      }
    }
  }
}

void SpecIdMatcher::match_window(std::string_view window, std::size_t first_start, bool at_start, bool at_end,
                                 const std::function<void(std::size_t)>& on_match) const {
  const int* table = next_.data();
  const int classes = classes_;
  int state = 0;
  for (std::size_t pos = 0; pos < window.size(); ++pos) {
    // One lookup per byte, with no failure chain to follow. A byte that occurs in no id has class
    // 0, and that column leads to the root from every state.
    state = table[state * classes + byte_class_[static_cast<unsigned char>(window[pos])]];
    const auto& ending = output_[static_cast<std::size_t>(state)];
    if (ending.empty()) continue;
    const std::size_t end = pos + 1;
    for (int index : ending) {
      const std::size_t id = static_cast<std::size_t>(index);
      const std::size_t start = end - ids_[id].size();
      // Such a start lies in the carried context and was decided in an earlier window.
      if (start < first_start) continue;
      if (end == window.size() && !at_end) continue;  // what follows is not read yet
      bool before_word = false;
      if (start > 0) {
        before_word = is_word(decode_at(window, previous_start(window, start)));
      } else if (!at_start) {
        continue;  // what precedes was left behind; the caller keeps enough context to avoid this
      }
      // At the end of the text no word character follows. "SPEC-1" is refused in "SPEC-12", as "1"
      // and "2" are both word characters, but accepted in "SPEC-1." or at the very end.
      const bool after_word = end < window.size() && is_word(decode_at(window, end));
      if (before_word != static_cast<bool>(first_is_word_[id]) && after_word != static_cast<bool>(last_is_word_[id])) {
        on_match(id);
      }
    }
  }
}

bool SpecIdMatcher::contains(std::string_view text, std::size_t index) const {
  bool found = false;
  match_window(text, 0, true, true, [&](std::size_t id) { found = found || id == index; });
  return found;
}

bool SpecIdMatcher::scan_file(const stdfs::path& path, std::vector<char>& found,
                              const std::optional<util::fs::FileIdentity>& walked) const {
  // Entries already set on entry are not counted, so the scan looks only for the ids still
  // missing.
  std::size_t remaining = std::count(found.begin(), found.end(), 0);
  const auto mark = [&](std::size_t id) {
    if (!found[id]) {
      found[id] = 1;
      --remaining;
    }
  };
  std::string window;  // carried context, then the text of the new block
  std::size_t first_start = 0;
  bool at_start = true;
  return read_text_blocks(path, [&](std::string_view text, bool at_end) {
    if (remaining == 0) return false;
    window.append(text);
    match_window(window, first_start, at_start, at_end, mark);
    // Keep the bytes where an undecided match may start, and the character before them.
    const std::size_t cut = std::max(first_start, window.size() > longest_ ? window.size() - longest_ : 0);
    // With a window of 100 ASCII bytes and a longest id of 6, cut is 94 and keep_from 90: ten
    // bytes stay and first_start becomes 4. A match starting at 94 or later may be reported again
    // in the next window, which `mark` tolerates.
    std::size_t keep_from = cut > kMaxSequence ? cut - kMaxSequence : 0;
    while (keep_from > 0 && is_continuation(static_cast<unsigned char>(window[keep_from]))) --keep_from;
    // Once text has been dropped, offset 0 no longer means the start of the file, and a match
    // there could not be judged.
    if (keep_from > 0) at_start = false;
    first_start = cut - keep_from;
    window.erase(0, keep_from);
    return remaining > 0;
  }, walked);
}

std::vector<std::string> detail::_scan_codebase_for_id(const stdfs::path& root, const std::string& spec_id) {
  std::vector<std::string> hits;
  const SpecIdMatcher matcher({spec_id});
  for (const auto& entry : scanned_files(root)) {
    std::vector<char> found(1, 0);
    if (matcher.scan_file(entry.path, found, walked_identity(entry)) && found[0]) hits.push_back(entry.relative);
  }
  return hits;
}

bool detail::_file_references_id(const stdfs::path& path, const std::string& spec_id,
                                 const std::optional<util::fs::FileIdentity>& found) {
  const SpecIdMatcher matcher({spec_id});
  std::vector<char> flags(1, 0);
  return matcher.scan_file(path, flags, found) && flags[0];
}

std::vector<std::pair<std::string, std::string>> scan_codebase_for_ids(
    const stdfs::path& root, const std::vector<std::string>& ids, unsigned threads,
    const std::vector<util::fs::FolderIdentity>& fenced) {
  const SpecIdMatcher matcher(ids);
  const auto files = scanned_files(root, fenced);
  // Each task writes only its own slot, so no lock is needed. A file that could not be read leaves
  // its slot empty and yields no pairs below.
  std::vector<std::vector<char>> found(files.size());
  if (threads == 0) threads = util::process::usable_cores();
  util::parallel::for_each_index(files.size(), threads, [&](std::size_t i) {
    std::vector<char> flags(ids.size(), 0);
    if (matcher.scan_file(files[i].path, flags, walked_identity(files[i]))) found[i] = std::move(flags);
  });

  std::vector<std::pair<std::string, std::string>> pairs;
  // Pairs are collected after all readers are done, so their order does not depend on the threads.
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t id = 0; id < found[i].size(); ++id) {
      if (found[i][id]) pairs.emplace_back(files[i].relative, ids[id]);
    }
  }
  return pairs;
}

}  // namespace tovik::audit
