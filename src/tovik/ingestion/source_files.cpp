/*
 * Lists the files under a source folder in a fixed order and reads them as UTF-8 text. walk_source
 * and select_files both run util::fs::walk with an UnlistedRecorder, attached before the walk and
 * finished after it, which fills the caller's lists. select_lazily puts select_files behind a
 * PathSequence, so the folder is checked and walked at the first pull, and LazyDocuments parses
 * the paths of such a sequence one by one. The statuses a walk took become identities that
 * read_source_text can check, so a file exchanged since is not read.
 */
#include "tovik/ingestion/source_files.h"


#include <algorithm>
#include <system_error>

#include "tovik/util/fs.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::ingestion {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Each Latin-1 byte is its own code point, so no input can fail. The cast matters where char is
  // signed: 0xE9 must become U+00E9, not a negative number.
  for (const char c : bytes) util::text::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::optional<std::string> unfit_text_file(const stdfs::path& path, std::uintmax_t max_bytes) {
  std::error_code error;
  const std::uintmax_t size = stdfs::file_size(path, error);
  if (error) return std::nullopt;
  // The limit itself still fits: with 1000000, a file of 1000000 bytes passes and one of 1000001
  // does not.
  if (size > max_bytes) return "larger than " + std::to_string(max_bytes) + " bytes";
  std::string read;
  try {
    // Just the start is read, to keep the check cheap. A NUL byte further on passes here and is
    // met by read_source_text, which throws BinaryContentError.
    read = util::fs::read_file_prefix(path, 8000);
  } catch (const std::exception&) {
    return std::nullopt;  // what cannot be read is told by the read that follows
  }
  // UTF-16 holds NUL bytes wherever it holds ASCII; its mark says it is text all the same.
  if (!util::text::has_utf16_bom(read) && read.find('\0') != std::string_view::npos) return "binary content";
  return std::nullopt;
}

std::optional<util::fs::FileIdentity> walked_identity(const WalkedStatuses& walked, const std::string& relative) {
  const auto found = walked.find(relative);
  if (found == walked.end()) return std::nullopt;
  return util::fs::FileIdentity::of(found->second);
}

std::optional<util::fs::FileIdentity> identity_to_check(const WalkedStatuses& walked, const WalkedStatuses* first,
                                                        const std::string& relative) {
  if (!first) return walked_identity(walked, relative);
  // A file missing from the first walk gets an empty identity rather than none: none would switch
  // the check off, and a file that appeared between the walks would be read.
  return walked_identity(*first, relative).value_or(util::fs::FileIdentity{});
}

std::string read_source_text(const stdfs::path& path, const ReadTextOptions& options) {
  std::string bytes = util::fs::read_file(path, options.walked);
  // UTF-16 has to be decoded before the NUL test below, as its ASCII characters carry NUL bytes
  // and would be taken for binary content.
  try {
    if (auto utf16 = util::text::decode_utf16_with_bom(bytes)) bytes = std::move(*utf16);
  } catch (const util::text::Utf16Error& e) {
    throw DecodeError(std::string("not valid UTF-16 (") + e.what() + "): " + path.string());
  }
  if (bytes.find('\0') != std::string::npos) throw BinaryContentError("binary content (NUL bytes): " + path.string());
  std::string_view text = bytes;
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  // The whole text is judged at once: a single invalid byte sends the entire file to the Latin-1
  // reading, or to the error when that is not allowed.
  if (util::text::is_valid_utf8(text)) return util::text::universal_newlines(text);
  if (!options.latin1_fallback) throw DecodeError("not valid UTF-8: " + path.string());
  return util::text::universal_newlines(latin1_to_utf8(bytes));
}

bool lies_below(const UnlistedFolders& folders, std::string_view relative) {
  for (const auto& folder : folders) {
    // The slash test keeps whole components: folder "a/b" holds "a/b/c.py" but neither "a/bc.py"
    // nor "a/b" itself. The size test comes first so that the index stays in range.
    if (relative.size() > folder.relative.size() && relative.starts_with(folder.relative) &&
        relative[folder.relative.size()] == '/') {
      return true;
    }
  }
  return false;
}

std::string listed_with_reasons(const UnlistedFolders& folders) {
  std::vector<std::string> shown;
  for (const auto& folder : folders) shown.push_back(folder.relative + " (" + folder.reason + ")");
  return util::text::join(shown, ", ");
}

std::string file_suffix(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return std::string(name.substr(dot));
}

bool component_less(const stdfs::path& a, const stdfs::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    // Whole components are compared, so "a" ends before "a-b.py" does and "a/b.py" comes first. As
    // plain text "-" sorts before "/" and the order would be reversed.
    const int c = ia->native().compare(ib->native());
    if (c != 0) return c < 0;
  }
  // Equal paths give false, as std::sort requires of its comparison.
  return ia == a.end() && ib != b.end();
}

bool storable_doc_id(std::string_view doc_id, std::string_view file) {
  if (core::is_valid_doc_id(doc_id)) return true;
  util::log::get_logger("tovik.ingestion").warning(
      "skipping %r: its document id cannot be stored (empty, over %d characters or holding a control character)",
      std::string(file), core::MAX_DOC_ID_LENGTH);
  return false;
}

std::string relative_slash_path(const stdfs::path& path, const stdfs::path& root) {
  // Fast path for the common case of a walk's path, "<root>/<plain rest>":
  // the rest itself, without splitting both paths into components.
  const std::string& p = path.native();
  const std::string& r = root.native();
  // With root "/src/app" (8 characters) and path "/src/app/a/b.py", the slash is at index 8 and
  // the rest starts at 9: "a/b.py". "/src/apple/x" fails the slash test. A root ending in a slash
  // takes the general way.
  if (!r.empty() && r.back() != '/' && p.size() > r.size() + 1 && p.compare(0, r.size(), r) == 0 &&
      p[r.size()] == '/') {
    const std::string_view rest = std::string_view(p).substr(r.size() + 1);
    bool plain = true;
    for (const auto part : util::text::split(rest, "/")) {
      // Empty, "." and ".." parts rule out the fast path, because cutting the text could then give
      // another result than comparing components.
      if (part.empty() || part == "." || part == "..") plain = false;
    }
    bool root_plain = true;
    // The leading slash of an absolute root is skipped, or the split would begin with an empty
    // part and no such root would count as plain.
    for (const auto part : util::text::split(std::string_view(r).substr(r.front() == '/' ? 1 : 0), "/")) {
      if (part.empty() || part == "." || part == "..") root_plain = false;
    }
    if (plain && root_plain) return std::string(rest);
  }
  // Purely lexical: the disk is not asked and no link is followed. A path outside the root can
  // come back with leading ".." parts.
  return path.lexically_relative(root).generic_string();
}

namespace {

// Runs one pull of a sequence; an error ends the sequence for good.
template <class T, class Step>
std::optional<T> guarded_pull(bool& failed, const Step& step) {
  if (failed) return std::nullopt;
  try {
    return step();
  } catch (...) {
    // Set before the rethrow, so the caller meets the error once and later pulls look like a
    // normal end.
    failed = true;
    throw;
  }
}

template <class Sequence>
auto drain(Sequence& sequence) {
  // The element type is taken from what next() returns, so one template serves paths and
  // documents. If a pull throws, the items gathered so far are lost with it.
  std::vector<typename decltype(sequence.next())::value_type> out;
  while (auto item = sequence.next()) out.push_back(std::move(*item));
  return out;
}

}  // namespace

PathSequence::PathSequence(Collect collect, PathFilter keep) : collect_(std::move(collect)), keep_(std::move(keep)) {}

std::optional<stdfs::path> PathSequence::next() {
  return guarded_pull<stdfs::path>(failed_, [this]() -> std::optional<stdfs::path> {
    // The optional tells "not collected yet" from "collected and empty", so an empty folder is not
    // walked again on every pull.
    if (!paths_) paths_ = collect_();
    while (position_ < paths_->size()) {
      // The position moves on before keep_ is asked, so each path is offered to it at most once.
      const stdfs::path& candidate = (*paths_)[position_++];
      if (!keep_ || keep_(candidate)) return candidate;
    }
    return std::nullopt;
  });
}

std::vector<stdfs::path> PathSequence::rest() { return drain(*this); }

std::optional<core::Document> LazyDocuments::next() {
  return guarded_pull<core::Document>(failed_, [this]() -> std::optional<core::Document> {
    // An error from paths_ ends both sequences, while one from parse_ sets only this one's flag;
    // either way nothing more is pulled.
    while (auto path = paths_.next()) {
      if (auto doc = parse_(*path)) return doc;
    }
    return std::nullopt;
  });
}

std::vector<core::Document> LazyDocuments::rest() { return drain(*this); }

SelectOptions with_suffix(std::string_view suffix, PathFilter path_filter) {
  // The suffix is copied into the lambda, as the view may be gone when the selection runs. A file
  // named just ".md" matches ".md" here, although file_suffix gives it no suffix.
  return {.selects = [suffix = std::string(suffix)](const stdfs::path& p) { return p.filename().native().ends_with(suffix); },
          .include_matching_dirs = true,
          .order = PathOrder::Components,
          .path_filter = std::move(path_filter)};
}

PathSequence select_lazily(const stdfs::path& source_dir, std::string_view axis, SelectOptions options,
                           PathFilter keep) {
  // Captured by value because the walk runs later, at the first pull. The pointers inside options
  // are copied as pointers, so the lists they name must live at least until that pull has
  // returned.
  return PathSequence([source_dir, axis = std::string(axis), options = std::move(options)] {
    return select_files(source_dir, axis, options);
  }, std::move(keep));
}

namespace {

void require_source_folder(const stdfs::path& source_dir, std::string_view axis) {
  std::error_code ec;
  // An error while asking, such as a missing path, counts as "not a folder" and ends in the same
  // exception.
  if (!stdfs::is_directory(source_dir, ec))
    throw SourceNotFoundError(std::string(axis) + " source not found: " + source_dir.string());
}

// Has the walk record in `unlisted` (when given) the folders it cannot list, in path order, and
// pass over the `fenced` folders, recorded there too (and in `met`, when given). `other_mounts`,
// when given, gets the folders another file system is mounted on.
struct UnlistedRecorder {
  // None of the lists is owned: the callbacks write straight into the caller's, which must outlive
  // the walk.
  UnlistedFolders* unlisted;
  const std::vector<util::fs::FolderIdentity>* fenced = nullptr;
  std::vector<std::string>* met = nullptr;
  std::vector<std::string>* other_mounts = nullptr;

  void attach(util::fs::WalkOptions& options) const {
    if (unlisted) {
      // Emptied first, so a list used for an earlier walk holds just what this one met.
      unlisted->clear();
      options.on_unreadable_dir = [out = unlisted](const stdfs::path& relative, const std::error_code& error) {
        out->push_back({relative.generic_string(), error.message()});
      };
    }
    if (met) met->clear();
    if (other_mounts) other_mounts->clear();
    if (fenced) options.fenced = *fenced;
    if ((fenced && !fenced->empty()) || other_mounts) {
      // This callback holds a pointer to the recorder, so the recorder must stay in place until
      // the walk is over; both callers keep it as a local.
      options.on_passed_over = [this](const stdfs::path& relative, util::fs::PassedOver kind) {
        if (kind == util::fs::PassedOver::OtherMount && other_mounts) other_mounts->push_back(relative.generic_string());
        if (kind != util::fs::PassedOver::FencedFolder) return;
        if (unlisted) unlisted->push_back({relative.generic_string(), std::string(FENCED_REASON)});
        if (met) met->push_back(relative.generic_string());
      };
    }
  }
  // To be called after the walk, as the callbacks append in the order folders are met. When the
  // walk throws, the lists stay partly filled and unsorted.
  void finish() const {
    if (unlisted) {
      std::sort(unlisted->begin(), unlisted->end(),
                [](const UnlistedFolder& a, const UnlistedFolder& b) { return a.relative < b.relative; });
    }
    if (met) std::sort(met->begin(), met->end());
    if (other_mounts) std::sort(other_mounts->begin(), other_mounts->end());
  }
};

}  // namespace

std::vector<util::fs::WalkEntry> walk_source(const stdfs::path& source_dir, std::string_view axis,
                                             UnlistedFolders* unlisted,
                                             const std::vector<util::fs::FolderIdentity>& fenced) {
  require_source_folder(source_dir, axis);
  util::fs::WalkOptions walk_options;
  walk_options.skip_dir = [](const stdfs::path& relative) { return contains(VCS_DIRS, relative.filename().native()); };
  walk_options.with_status = true;  // the up-to-date check needs every file's status
  const UnlistedRecorder recorder{unlisted, &fenced};
  recorder.attach(walk_options);
  // The walk lists files sorted by their relative path's bytes, the order select_files gives.
  std::vector<util::fs::WalkEntry> files = util::fs::walk(source_dir, walk_options);
  recorder.finish();
  return files;
}

std::vector<stdfs::path> select_files(const stdfs::path& source_dir, std::string_view axis,
                                      const SelectOptions& options) {
  require_source_folder(source_dir, axis);

  std::vector<stdfs::path> selected;
  util::fs::WalkOptions walk_options;
  walk_options.skip_dir = [&](const stdfs::path& relative) {
    const std::string name = relative.filename().string();
    if (contains(VCS_DIRS, name) || contains(options.skip_dirs, name)) return true;
    // The skip callback doubles as the place where folders are offered to selects. Skipped names
    // have returned above, so they are never selected, and a selected folder is still entered.
    if (options.include_matching_dirs && options.selects && options.selects(source_dir / relative))
      selected.push_back(relative);
    return false;
  };
  const UnlistedRecorder recorder{options.unlisted, &options.fenced, options.fenced_met, options.other_mounts};
  recorder.attach(walk_options);
  if (options.statuses) {
    options.statuses->clear();
    walk_options.with_status = true;
  }
  for (auto& entry : util::fs::walk(source_dir, walk_options)) {
    if (options.selects && !options.selects(entry.path)) continue;
    // Has to come before the next line, which moves entry.relative away.
    if (options.statuses && entry.status) options.statuses->emplace(entry.relative, *entry.status);
    selected.push_back(std::move(entry.relative));
  }
  recorder.finish();

  // Sorting is needed even though the walk is ordered: matching folders were appended during the
  // walk, ahead of all the files.
  if (options.order == PathOrder::Components) {
    std::sort(selected.begin(), selected.end(), component_less);
  } else {
    // Keys built once each, not twice per comparison.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(selected.size());
    for (std::size_t i = 0; i < selected.size(); ++i) keys.emplace_back(selected[i].generic_string(), i);
    std::sort(keys.begin(), keys.end());
    std::vector<stdfs::path> ordered;
    ordered.reserve(selected.size());
    // Each index occurs once among the keys, so no path is moved from twice.
    for (const auto& key : keys) ordered.push_back(std::move(selected[key.second]));
    selected = std::move(ordered);
  }

  std::vector<stdfs::path> paths;
  paths.reserve(selected.size());
  for (const auto& relative : selected) {
    stdfs::path full = source_dir / relative;
    // The filter is asked in the final order and with the full path. A file it refuses keeps its
    // entry in options.statuses, which was filled during the walk.
    if (!options.path_filter || options.path_filter(full)) paths.push_back(std::move(full));
  }
  return paths;
}

}  // namespace tovik::ingestion
