#pragma once
// The source index of the staging tree, as the ingest command line reads it:
// which source keys are registered for a (project, axis), which top-level
// entries of the axis folder belong to no registered source, and a predicate
// that admits only files inside a registered source's subtree.
//
// The index file "<staging root>/<project>/<axis>.sources.json" is written by
// tovik-convert: {"sources": {<key>: {"file_count", "last_convert", "path"}},
// "version": 1}.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

#include "tovik/config/paths.h"

namespace tovik::preingest {

inline constexpr int INDEX_VERSION = 1;
inline constexpr std::size_t SLUG_MAX = 24;
inline constexpr std::size_t DIGEST_LEN = 8;

// A source key refused as a path component (index entries and --project are outside input).
class InvalidKeyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The source key "<slug>-<8 hex digits>" of a source folder: the slug from its
// leaf name, the digest from its resolved absolute path ("~" expanded, links
// and ".." resolved, a missing path still made absolute).
std::string source_key(const std::filesystem::path& src_path);

// The key of an already resolved path, as text. `fold_case` digests it the
// way Windows compares paths ("/" as "\", lower case).
std::string key_from_resolved(const std::string& resolved, bool fold_case = false);

// `src_path` resolved as source_key resolves it.
std::filesystem::path resolve_source(const std::filesystem::path& src_path);

// Whether `key` has the form of a source key (so it is safe as a path component).
bool is_valid_key(std::string_view key);

// Every location takes the staging root as a value, by default the one of
// config::staging_root(); a command with its own root (tovik-convert
// --staging) passes it along.

// <staging root>/<project>/<axis>/<key>; nothing is created. Throws InvalidKeyError for a malformed key.
std::filesystem::path source_staging_dir(const std::string& project, const std::string& axis, const std::string& key,
                                         const std::filesystem::path& root = config::staging_root());

// <staging root>/<project>/<axis>.sources.json
std::filesystem::path index_path(const std::string& project, const std::string& axis, const std::filesystem::path& root = config::staging_root());

// The "sources" object of the index. A missing file, another version or
// another shape gives an empty object silently; a file that cannot be read
// or parsed gives an empty object and the warning "staging source index
// unreadable at %s — treating as empty".
nlohmann::json load_index(const std::string& project, const std::string& axis, const std::filesystem::path& root = config::staging_root());

// Writes the index with `sources` (a JSON object), replacing the file atomically.
void save_index(const std::string& project, const std::string& axis, const nlohmann::json& sources,
                const std::filesystem::path& root = config::staging_root());

// Registers `src_path` (or refreshes its entry) with the time now and
// `file_count`; returns its key. Holds the index's lock while it reads and writes, and calls
// `check`, when given, with the index it read: whatever that throws leaves the index as it was.
std::string record_source(const std::string& project, const std::string& axis, const std::filesystem::path& src_path,
                          long long file_count, const std::filesystem::path& root = config::staging_root(),
                          const std::function<void(const nlohmann::json& sources)>& check = {});

// Removes `key`; the file is rewritten only when the key was registered.
void drop_source(const std::string& project, const std::string& axis, const std::string& key,
                 const std::filesystem::path& root = config::staging_root());

// The index file's text for `sources`: sorted keys, 2-space indent, ASCII only, no final newline.
std::string index_text(const nlohmann::json& sources);

// The keys of a loaded source index.
std::set<std::string> keys_of(const nlohmann::json& sources);

// The keys load_index returns.
std::set<std::string> known_keys(const std::string& project, const std::string& axis,
                                 const std::filesystem::path& root = config::staging_root());

// The keys of the index, for readers that would otherwise read something else in their place: an
// index that is there but cannot be read or parsed throws util::fs::FsError naming it.
std::set<std::string> registered_keys(const std::string& project, const std::string& axis,
                                      const std::filesystem::path& root = config::staging_root());

// A predicate that is true for a path (taken lexically relative to
// `axis_root`) with at least two components whose first one is a key; false
// for everything else, paths outside the root included. Never throws.
std::function<bool(const std::filesystem::path&)> staged_path_filter(const std::filesystem::path& axis_root,
                                                                     const std::set<std::string>& keys);

// Whether a top-level entry of an axis folder is what a conversion leaves beside a subtree while
// it runs, or after it: "<key>.building-<pid>" or "<key>.old-<pid>"; the pid when it is.
std::optional<long long> conversion_leftover_pid(std::string_view entry_name);

// The top-level entries of `axis_root` that are files, or folders whose name
// is not a key and no conversion leftover, sorted by lower-cased name; empty
// when the root is no folder.
std::vector<std::filesystem::path> orphan_paths(const std::filesystem::path& axis_root,
                                                const std::set<std::string>& keys);

}  // namespace tovik::preingest
