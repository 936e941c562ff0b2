/*
 * Finds source files by extension and turns them into documents that carry the text with its
 * language, path and line count. The selection is layered: iter_code_candidates filters by name
 * and folder, iter_code_files adds the size limit, and iter_code_docs reads what remains and drops
 * blank files. The walk records file statuses in a map that the size filter and the identity check
 * look up later, so that map must live as long as the lazy sequence. load_code drains the sequence
 * into a vector.
 */
#include "tovik/ingestion/code_loader.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "tovik/util/fs.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::ingestion::code_loader {

namespace stdfs = std::filesystem;

namespace {

// Lower-cased so that "A.PY" is looked up like "a.py".
std::string lower_suffix(const stdfs::path& path) {
  return util::text::py_lower(file_suffix(path.filename().native()));
}

}  // namespace

namespace detail {

// Folder names are compared whole and in exact case, the file name by its lower-cased ending. For
// "a/b/c.js" the folders "a" and "b" are looked up, then "c.js" is tested against the suffixes.
bool is_excluded(const stdfs::path& rel) {
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    // The last component is the file itself, so a file that shares an excluded folder's name isn't
    // dropped for it.
    if (std::next(it) == rel.end()) break;
    if (std::find(EXCLUDE_DIRS.begin(), EXCLUDE_DIRS.end(), it->native()) != EXCLUDE_DIRS.end()) return true;
  }
  const std::string name = util::text::py_lower(rel.filename().native());
  return std::any_of(EXCLUDE_SUFFIXES.begin(), EXCLUDE_SUFFIXES.end(),
                     [&](std::string_view suffix) { return name.ends_with(suffix); });
}

}  // namespace detail

std::optional<std::string> language_for(const stdfs::path& path) {
  const std::string suffix = lower_suffix(path);
  for (const auto& [ext, language] : EXTENSION_LANGUAGE) {
    if (ext == suffix) return std::string(language);
  }
  return std::nullopt;
}

PathSequence iter_code_candidates(const stdfs::path& source_dir, PathFilter keep, UnlistedFolders* unlisted,
                                  WalkedStatuses* walked, const FencedFolders& fenced) {
  // Captures the folder by value because the test runs later, while the sequence is read.
  // Exclusion looks at the path relative to that folder, so an excluded name above it has no
  // effect.
  auto is_code = [source_dir](const stdfs::path& p) {
    return language_for(p) && !detail::is_excluded(p.lexically_relative(source_dir));
  };
  return select_lazily(source_dir, "code",
                       {.selects = is_code,
                        .skip_dirs = EXCLUDE_DIRS,
                        .order = PathOrder::Components,
                        .unlisted = unlisted,
                        .statuses = walked,
                        .fenced = fenced},
                       std::move(keep));
}

PathSequence iter_code_files(const stdfs::path& source_dir, UnlistedFolders* unlisted, WalkedStatuses* walked,
                             const FencedFolders& fenced) {
  // The walk takes every file's status; a caller that wants none still has the size from it.
  auto own = walked ? std::shared_ptr<WalkedStatuses>() : std::make_shared<WalkedStatuses>();
  WalkedStatuses* statuses = walked ? walked : own.get();
  // Capturing `own` keeps the local map alive as long as the filter; without it `statuses` would
  // dangle once this function returns. When the caller supplies the map, `own` is empty and the
  // caller must keep the map alive.
  auto small_enough = [source_dir, statuses, own](const stdfs::path& p) {
    const auto found = statuses->find(relative_slash_path(p, source_dir));
    // A file with no recorded status is left out. One of exactly MAX_FILE_BYTES is kept.
    return found != statuses->end() && static_cast<std::uintmax_t>(found->second.st_size) <= MAX_FILE_BYTES;
  };
  return iter_code_candidates(source_dir, small_enough, unlisted, statuses, fenced);
}

std::optional<core::Document> read_code(const stdfs::path& path, const stdfs::path& root,
                                        const std::optional<util::fs::FileIdentity>& walked) {
  std::string text;
  // Only binary content is handled here; other read and decoding errors pass to the caller.
  try {
    text = read_source_text(path, {.walked = walked});
  } catch (const BinaryContentError&) {
    util::log::get_logger("tovik").warning("code: skipping %s: binary content", util::fs::shown_path(path));
    return std::nullopt;
  }
  const std::string rel = relative_slash_path(path, root);
  core::Metadata meta = core::empty_map();
  meta["kind"] = "code";
  // The fallback serves direct callers, since the walk lets through only files with a known
  // language.
  meta["language"] = language_for(path).value_or("text");
  meta["path"] = rel;
  meta["ext"] = lower_suffix(path);
  // Counts newlines plus one, so "a\nb" gives 2, "a\nb\n" gives 3 and an empty text 1. Must run
  // before the text is moved into the document below.
  meta["loc"] = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  return core::Document{rel, std::move(text), std::move(meta)};
}

// Turns a file that is unreadable, replaced since the walk or undecodable into an empty result
// without a log line, so one such file doesn't end a whole load.
std::optional<core::Document> parse_code(const stdfs::path& path, const stdfs::path& root,
                                         const std::optional<util::fs::FileIdentity>& walked) {
  try {
    return read_code(path, root, walked);
  } catch (const util::fs::FsError&) {
    return std::nullopt;
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

bool is_blank(std::string_view text) { return util::text::strip(text).empty(); }

LazyDocuments iter_code_docs(const stdfs::path& source_dir, const WalkedStatuses* first, const FencedFolders& fenced) {
  auto walked = std::make_shared<WalkedStatuses>();
  // The reader shares ownership of the map, since iter_code_files gets only a bare pointer to it.
  // `first` isn't owned and must outlive the returned sequence.
  return LazyDocuments(iter_code_files(source_dir, nullptr, walked.get(), fenced), [source_dir, walked, first](const stdfs::path& path) {
    // Evaluated when the file's turn comes, by which time the walk has recorded its status.
    auto doc = parse_code(path, source_dir, identity_to_check(*walked, first, relative_slash_path(path, source_dir)));
    if (doc && is_blank(doc->text)) return std::optional<core::Document>();
    return doc;
  });
}

std::vector<core::Document> load_code(const stdfs::path& source_dir, const WalkedStatuses* first,
                                      const FencedFolders& fenced) {
  return iter_code_docs(source_dir, first, fenced).rest();
}

}  // namespace tovik::ingestion::code_loader
