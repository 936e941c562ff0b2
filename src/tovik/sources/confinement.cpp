/*
 * Turns the server's settings into a list of resolved root folders and judges bindings against it,
 * throwing BindingRefused at the first rule that fails. Folder and organisation checks share one
 * route: named_folder and binding_org draw the relevant value out of a binding's config, and
 * confine_folder and check_devops_org judge it. check_binding only judges, while folder_to_sync
 * also opens the folder and hands over its descriptor. Callers compute the roots first with
 * binding_roots and pass them in; nothing is cached here, so each call sees the disk and the
 * environment as they are at that moment.
 */
#include "tovik/sources/confinement.h"

#include <algorithm>

#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/http.h"
#include "tovik/util/json.h"
#include "tovik/util/state_file.h"
#include "tovik/util/text.h"
#include "tovik/util/text_list.h"

namespace tovik::sources {
namespace {

namespace fs = std::filesystem;

// Absolute, "." and ".." gone, links resolved as far as the path exists; none when that fails.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code failure;
  // weakly_canonical resolves the part that exists and only normalises the rest, so a folder can
  // be judged before it is created.
  fs::path out = fs::weakly_canonical(fs::absolute(path, failure), failure);
  if (failure || out.empty()) return std::nullopt;
  // "a/b/" names the folder "a/b".
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Compares plain text, so callers pass a path that resolved() has already cleaned.
bool is_root_folder(const fs::path& folder) {
  const std::string text = folder.string();
  return text == "/" || text == util::env::home_dir() || text == "C:\\" || text == "C:/";
}

// With no folders the answer is false, so a server without binding roots refuses every folder.
bool lies_within(const fs::path& path, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const fs::path& folder) { return util::fs::is_within(folder, path); });
}

// Where a project's folders lie, and under which roots: the person refused needs both.
std::string outside_message(const fs::path& folder, const std::string& project, const std::vector<fs::path>& roots) {
  const std::string refused = folder.string() + " is outside the folders a binding of project " +
                              util::text::py_repr(project) + " may name. ";
  if (roots.empty()) {
    return refused +
           "No binding root is in force: TOVIK_CODE_SOURCE_DIR and TOVIK_INGEST_PATH_ROOTS name none but the file "
           "system's root or the home folder.";
  }
  std::vector<std::string> listed;
  for (const auto& root : roots) listed.push_back(root.string());
  return refused + "A project binds only folders inside <root>/" + project +
         " for a binding root in force (TOVIK_CODE_SOURCE_DIR, then each TOVIK_INGEST_PATH_ROOTS entry): " +
         util::text::join(listed, ", ") + ".";
}

std::string origin_text(const util::http::Origin& origin) {
  return origin.scheme + "://" + origin.host + ":" + std::to_string(origin.port);
}

}  // namespace

std::vector<std::string> extra_ingest_roots(const config::Settings& settings) {
  // Entries are not trimmed: a space beside a ";" stays part of the folder's name.
  return util::text::split_list(settings.ingest_path_roots, {.separator = ";", .trim = false});
}

std::vector<fs::path> binding_roots(const config::Settings& settings) {
  std::vector<std::string> written{settings.code_source_dir.string()};
  for (auto& root : extra_ingest_roots(settings)) written.push_back(std::move(root));
  std::vector<fs::path> roots;
  for (const auto& text : written) {
    const auto root = resolved(util::env::expand_user(text));
    // Tested after resolution, so an entry that is a link to "/" is dropped too.
    if (!root || is_root_folder(*root)) continue;
    // Two spellings of one folder count once, and the first keeps its place in the order.
    if (std::find(roots.begin(), roots.end(), *root) == roots.end()) roots.push_back(*root);
  }
  return roots;
}

std::vector<fs::path> project_folders(const std::vector<fs::path>& roots, const std::string& project) {
  // A slug is one plain component: no separator, no "..", nothing that climbs out of a root.
  if (!config::is_valid_slug(project)) {
    throw BindingRefused("project " + util::text::py_repr(project) +
                         " cannot own a bound folder: a project slug is 1-32 characters of [a-z0-9-]");
  }
  std::vector<fs::path> folders;
  for (const auto& root : roots) folders.push_back(root / project);
  return folders;
}

fs::path confine_folder(const std::string& path, const std::string& project, const std::vector<fs::path>& roots) {
  // File system calls stop at a NUL byte, so a path holding one would be checked as a shorter path
  // than the text given.
  const auto folder = path.find('\0') == std::string::npos ? resolved(path) : std::nullopt;
  if (!folder) throw BindingRefused("invalid path " + util::text::py_repr(path));
  if (is_root_folder(*folder)) throw BindingRefused("path traversal denied: root paths are not allowed");
  const auto allowed = project_folders(roots, project);
  // The resolved folder is what counts: for project "web" under the root /srv/code,
  // "/srv/code/web/../api" becomes /srv/code/api and is refused.
  if (!lies_within(*folder, allowed)) throw BindingRefused(outside_message(*folder, project, roots), allowed);
  // The folder as named, before resolution: a link there could be pointed elsewhere later.
  std::error_code ignored;
  fs::path named = fs::absolute(path, ignored);
  // With a trailing "/" the system would follow a link and report its target, so "a/b/" is cut to
  // "a/b" before the test below.
  if (!named.has_filename()) named = named.parent_path();
  if (fs::is_symlink(fs::symlink_status(named, ignored))) {
    throw BindingRefused(named.string() + " is a symbolic link; bind the folder itself.");
  }
  return *folder;
}

std::optional<std::string> named_folder(const SourceBinding& binding) {
  if (binding.kind != "code" || !binding.config.is_object()) return std::nullopt;
  const auto found = binding.config.find("path");
  // The type is tested before get, which throws a JSON error on a value that is not a string.
  if (found == binding.config.end() || !found->is_string() || found->get<std::string>().empty()) return std::nullopt;
  return found->get<std::string>();
}

std::string binding_org(const SourceBinding& binding) {
  if (binding.kind != "devops" || !binding.config.is_object()) return "";
  const auto found = binding.config.find("org");
  if (found == binding.config.end() || found->is_null()) return "";
  // A value that is not a string is turned into text rather than ignored, so check_devops_org
  // still judges it.
  return util::json::py_str(*found);
}

void check_devops_org(const std::string& org) {
  // For a config without an "org" key, export_source passes on the server's own TOVIK_DEVOPS_ORG,
  // which leaves nothing to compare.
  if (org.empty()) return;
  const auto origin = util::http::origin_of(org);
  if (!origin) throw BindingRefused("organisation URL " + util::text::py_repr(org) + " is not an http(s) URL.");
  // Loopback is excused from https only; it must still match the configured origin below.
  if (origin->scheme != "https" && !util::http::is_loopback_url_host(origin->host)) {
    throw BindingRefused("organisation URL " + util::text::py_repr(org) +
                         " is not https; the access token travels only over https.");
  }
  const std::string configured = util::env::get("TOVIK_DEVOPS_ORG").value_or("");
  const auto home = util::http::origin_of(configured);
  if (!home) {
    throw BindingRefused("organisation URL " + util::text::py_repr(org) +
                         " refused: this server has no DevOps organisation configured (TOVIK_DEVOPS_ORG), so no "
                         "access token may be sent anywhere.");
  }
  // A different port alone is enough to refuse, even on the same host.
  if (*origin != *home) {
    throw BindingRefused("organisation URL " + util::text::py_repr(org) + " is not on this server's DevOps host " +
                         origin_text(*home) + "; the access token is sent only there.");
  }
}

void check_binding(const SourceBinding& binding, const std::vector<fs::path>& roots) {
  // Each helper yields nothing for the other's kind of binding, so both checks can run without a
  // branch on the kind.
  if (const auto folder = named_folder(binding)) confine_folder(*folder, binding.project, roots);
  check_devops_org(binding_org(binding));
}

std::optional<FolderToSync> folder_to_sync(const SourceBinding& binding, const std::vector<fs::path>& roots) {
  // Comes before the folder is looked up, because a DevOps binding names none and leaves at the
  // early return below.
  check_devops_org(binding_org(binding));
  const auto named = named_folder(binding);
  if (!named) return std::nullopt;
  const fs::path folder = confine_folder(*named, binding.project, roots);
  const auto refused = [&](const std::string& why, const std::string& then = "") {
    return BindingRefused("the folder of " + binding.key() + " (" + folder.string() + ") " + why +
                          "; nothing was ingested or removed." + then);
  };
  // Opened once: every later check and the ingest itself go through this descriptor.
  std::optional<util::fs::OpenFolder> opened;
  try {
    // The path was resolved a moment ago and held no links then, so meeting one here means that a
    // component was exchanged in between.
    opened.emplace(util::fs::OpenFolder::open_without_links(folder));
  } catch (const util::fs::FsError& error) {
    if (error.not_found()) throw refused("does not exist");
    if (error.code() == std::errc::too_many_symbolic_link_levels) throw refused("leads through a symbolic link");
    if (error.code() == std::errc::not_a_directory) throw refused("is not a folder");
    throw refused("cannot be opened: " + error.code().message());
  }
  // The descriptor moves to the caller, who must keep the result alive until the ingest child has
  // ended, since the child reads through it.
  return FolderToSync{.path = folder, .folder = std::move(*opened)};
}

}  // namespace tovik::sources
