/*
 * Gives each source folder a short key and keeps, per project and axis, a JSON index of the
 * registered keys and their paths. A key joins a readable slug to a digest of the resolved path;
 * it names both the index entry and the staged subtree. Writers take the index's lock, load it,
 * change it in memory and save it whole, so load and save must stay under one lock. The key set
 * taken from the index then decides which staged files are admitted and which entries of the axis
 * folder are orphans.
 */
#include "tovik/preingest/source_index.h"

#include "tovik/preingest/state_file.h"

#include <algorithm>

#include "tovik/config/paths.h"
#include "tovik/layout/store_files.h"
#include "tovik/util/env.h"
#include "tovik/util/folder_identity.h"
#include "tovik/util/fs.h"
#include "tovik/util/hash.h"
#include "tovik/util/time.h"
#include "tovik/util/log.h"
#include "tovik/util/state_file.h"
#include "tovik/util/text.h"

namespace tovik::preingest {
namespace {

namespace stdfs = std::filesystem;

// The components of `p` without empty and "." ones, as a pure path sees them.
std::vector<std::string> parts(const stdfs::path& p) {
  // Iterating a path with a trailing slash yields an empty last component, so dropping it makes
  // "/a/b/" and "/a/b" equal here. ".." is kept, as nothing is resolved.
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// Each run of other bytes, non-ASCII ones included, becomes one dash, written only when a kept
// character follows: "My Docs (2024)" gives "my-docs-2024".
std::string slug_of(const std::string& leaf) {
  std::string slug;
  bool gap = false;
  for (const char c : util::text::ascii_lower(leaf)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !slug.empty()) slug += '-';
      gap = false;
      slug += c;
    } else {
      gap = true;
    }
  }
  // The cut can land just after a dash, so the trimming has to follow it: is_valid_key refuses a
  // slug that ends in one.
  if (slug.size() > SLUG_MAX) slug.resize(SLUG_MAX);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? "src" : slug;
}

// An index that cannot be parsed would be replaced by one holding only the
// source being recorded: it is moved aside first, so its entries can be recovered.
void keep_aside_if_unreadable(const stdfs::path& file) {
  // Only text that is not JSON is moved; a file with any other status stays where it is.
  if (util::state_file::read_json(file).status != util::state_file::Status::NotJson) return;
  const stdfs::path aside = util::state_file::keep_aside(file);
  util::log::get_logger("tovik").warning("staging source index at %s was unreadable — kept as %s", file, aside);
}

}  // namespace

stdfs::path resolve_source(const stdfs::path& src_path) {
  // "~" is expanded first, since path resolution would take it for an ordinary folder name.
  return util::fs::real_folder_path(util::env::expand_user(src_path.string()));
}

// The digest covers the whole path, so two folders with the same leaf name share a slug but differ
// in their digits.
std::string key_from_resolved(const std::string& resolved, bool fold_case) {
  std::string digest_input = resolved;
  if (fold_case) {
    for (char& c : digest_input) {
      if (c == '/') c = '\\';
    }
    digest_input = util::text::py_lower(digest_input);
  }
  // The leaf name: after the last separator of either kind, so Windows paths read the same.
  std::string trimmed = resolved;
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  const auto cut = trimmed.find_last_of(fold_case ? "/\\" : "/");
  // For "/" the trimming stops at one character and the leaf comes out empty, which slug_of turns
  // into "src".
  std::string leaf = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
  if (fold_case && leaf.size() == 2 && leaf[1] == ':') leaf.clear();  // a drive root
  return slug_of(leaf) + "-" + util::hash::sha256_hex(digest_input).substr(0, DIGEST_LEN);
}

std::string source_key(const stdfs::path& src_path) { return key_from_resolved(resolve_source(src_path).string()); }

bool is_valid_key(std::string_view key) {
  // With a slug of 1 to 24 characters, a dash and 8 digits, a key has 10 to 33 characters. The
  // lower bound also keeps the subtractions below from wrapping around.
  if (key.size() < DIGEST_LEN + 2 || key.size() > SLUG_MAX + 1 + DIGEST_LEN) return false;
  const std::string_view digest = key.substr(key.size() - DIGEST_LEN);
  const std::string_view slug = key.substr(0, key.size() - DIGEST_LEN - 1);
  if (key[key.size() - DIGEST_LEN - 1] != '-') return false;
  if (digest.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  if (slug == "src") return true;
  if (slug.empty() || slug.front() == '-' || slug.back() == '-' || slug.find("--") != std::string_view::npos) return false;
  // Neither "." nor a separator is admitted, so a key cannot climb out of the axis folder or name
  // a deeper path.
  return slug.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string_view::npos;
}

stdfs::path source_staging_dir(const std::string& project, const std::string& axis, const std::string& key,
                               const stdfs::path& root) {
  if (!is_valid_key(key)) throw InvalidKeyError("not a source key: " + util::text::py_repr(key));
  return layout::staging_source_dir(root, project, axis, key);
}

std::string index_text(const nlohmann::json& sources) { return state_text("sources", sources); }

void save_index(const std::string& project, const std::string& axis, const nlohmann::json& sources,
                const stdfs::path& root) {
  write_state(index_path(project, axis, root), index_text(sources));
}

std::string record_source(const std::string& project, const std::string& axis, const stdfs::path& src_path,
                          long long file_count, const stdfs::path& root,
                          const std::function<void(const nlohmann::json& sources)>& check) {
  const std::string key = source_key(src_path);
  const stdfs::path file = index_path(project, axis, root);
  stdfs::create_directories(file.parent_path());
  // Held until the save: two conversions registering at once could otherwise read the same index,
  // and the later save would drop the other's entry.
  const util::fs::FileLock lock(file);
  // Must precede load_index, which reads a broken file as empty; the save below would then
  // overwrite it.
  keep_aside_if_unreadable(file);
  nlohmann::json sources = load_index(project, axis, root);
  // Runs under the lock and before any change, so it judges the very index that is about to be
  // extended.
  if (check) check(sources);
  sources[key] = {{"file_count", file_count},
                  {"last_convert", util::time::utc_stamp()},
                  {"path", resolve_source(src_path).string()}};
  save_index(project, axis, sources, root);
  return key;
}

void drop_source(const std::string& project, const std::string& axis, const std::string& key, const stdfs::path& root) {
  const stdfs::path file = index_path(project, axis, root);
  std::error_code ec;
  if (!stdfs::exists(file, ec)) return;
  const util::fs::FileLock lock(file);
  nlohmann::json sources = load_index(project, axis, root);
  // contains comes first because operator[] on a mutable object would insert a missing key as
  // null. An unreadable index loads as empty and so returns here, leaving the file untouched.
  if (!sources.contains(key) || sources[key].is_null()) return;
  sources.erase(key);
  save_index(project, axis, sources, root);
}

stdfs::path index_path(const std::string& project, const std::string& axis, const stdfs::path& root) {
  return layout::staging_source_index(root, project, axis);
}

nlohmann::json load_index(const std::string& project, const std::string& axis, const stdfs::path& root) {
  return load_state_member(index_path(project, axis, root), "sources",
                           "staging source index unreadable at %s — treating as empty");
}

std::set<std::string> keys_of(const nlohmann::json& sources) {
  std::set<std::string> keys;
  for (const auto& [key, _] : sources.items()) keys.insert(key);
  return keys;
}

std::set<std::string> known_keys(const std::string& project, const std::string& axis, const stdfs::path& root) {
  return keys_of(load_index(project, axis, root));
}

std::set<std::string> registered_keys(const std::string& project, const std::string& axis, const stdfs::path& root) {
  // Unlike known_keys, a broken index is not passed off as an empty set, which a caller could not
  // tell from having no sources.
  return keys_of(read_state_member(index_path(project, axis, root), "sources"));
}

std::function<bool(const stdfs::path&)> staged_path_filter(const stdfs::path& axis_root,
                                                           const std::set<std::string>& keys) {
  // Called once per file of a tree that may hold a hundred thousand: the components are views
  // into the path's text, as parts() gives them, not strings.
  return [root = parts(axis_root), keys = std::set<std::string, std::less<>>(keys.begin(), keys.end())](
             const stdfs::path& path) {
    std::vector<std::string_view> p;
    // The split yields only an empty piece for the leading slash, while parts() lists it as a
    // component "/"; both must agree for the prefix comparison.
    if (path.native().starts_with('/')) p.emplace_back("/");
    for (const std::string_view part : util::text::split(path.native(), "/")) {
      if (!part.empty() && part != ".") p.push_back(part);
    }
    // Needs the root, a key and something below it: for root "/s/p/a" (4 components),
    // "/s/p/a/k/x.md" has 6 and p[4] is "k". This also keeps the comparison and the index within
    // bounds.
    if (p.size() < root.size() + 2) return false;
    if (!std::equal(root.begin(), root.end(), p.begin())) return false;
    return keys.contains(p[root.size()]);
  };
}

std::optional<long long> conversion_leftover_pid(std::string_view entry_name) {
  for (const std::string_view tag : {".building-", ".old-"}) {
    const auto at = entry_name.rfind(tag);
    // A tag at position 0 has no key before it. "docs-0a1b2c3d.old-417" gives 417, while
    // "docs.old-41.tmp" is refused for its non-digits.
    if (at == std::string_view::npos || at == 0) continue;
    const std::string_view digits = entry_name.substr(at + tag.size());
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    return util::text::parse_int(digits);
  }
  return std::nullopt;
}

std::vector<stdfs::path> orphan_paths(const stdfs::path& axis_root, const std::set<std::string>& keys) {
  std::error_code ec;
  if (!stdfs::is_directory(axis_root, ec)) return {};
  std::vector<stdfs::path> orphans;
  for (const auto& entry : stdfs::directory_iterator(axis_root)) {
    const std::string name = entry.path().filename().string();
    const bool is_file = entry.is_regular_file(ec);
    // A file is an orphan even when its name is a key, as sources are staged as folders. Leftover
    // folders are spared because their conversion may still be running.
    if (is_file || (keys.count(name) == 0 && !conversion_leftover_pid(name))) orphans.push_back(entry.path());
  }
  std::sort(orphans.begin(), orphans.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return util::text::to_code_points(util::text::ascii_lower(a.filename().string())) <
           util::text::to_code_points(util::text::ascii_lower(b.filename().string()));
  });
  return orphans;
}

}  // namespace tovik::preingest
