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
#include <set>
#include <string>
#include <vector>

namespace tovik::preingest {

inline constexpr int INDEX_VERSION = 1;

// <staging root>/<project>/<axis>.sources.json
std::filesystem::path index_path(const std::string& project, const std::string& axis);

// The "sources" object of the index. A missing file, another version or
// another shape gives an empty object silently; a file that cannot be read
// or parsed gives an empty object and the warning "staging source index
// unreadable at %s — treating as empty".
nlohmann::json load_index(const std::string& project, const std::string& axis);

// The keys load_index returns.
std::set<std::string> known_keys(const std::string& project, const std::string& axis);

// A predicate that is true for a path (taken lexically relative to
// `axis_root`) with at least two components whose first one is a key; false
// for everything else, paths outside the root included. Never throws.
std::function<bool(const std::filesystem::path&)> staged_path_filter(const std::filesystem::path& axis_root,
                                                                     const std::set<std::string>& keys);

// The top-level entries of `axis_root` that are files, or folders whose name
// is not a key, sorted by lower-cased name; empty when the root is no folder.
std::vector<std::filesystem::path> orphan_paths(const std::filesystem::path& axis_root,
                                                const std::set<std::string>& keys);

}  // namespace tovik::preingest
