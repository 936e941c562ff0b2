/*
 * Works out where the home, store and staging folders lie, from environment variables with
 * defaults beneath the home. Text from a variable or a caller goes through path_from_text, which
 * cleans it, expands the tilde and anchors it to the working directory. The other folders'
 * defaults build on tovik_home, so changing the home variable moves them all unless their own
 * variable is set. Only bootstrap_persist_dir edits a file.
 */
#include "tovik/config/paths.h"

#include "tovik/config/env_file.h"
#include "tovik/layout/store_files.h"
#include "tovik/util/env.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

#include <string>
#include <vector>

namespace tovik::config {
namespace fs = std::filesystem;
namespace text = util::text;

namespace {

// Only "~" alone or before a slash is expanded; "~name/x" comes back unchanged and is then treated
// as a relative path.
fs::path expand_user(const fs::path& path) {
  const std::string& raw = path.native();
  if (raw == "~") return fs::path(util::env::home_dir());
  // substr(1) keeps the slash, so "~/x" with home "/home/u" gives "/home/u/x"; plain_path removes
  // a double slash if the home ends in one.
  if (raw.starts_with("~/")) return plain_path(util::env::home_dir() + raw.substr(1));
  return path;
}

}  // namespace

fs::path plain_path(std::string_view raw) {
  if (raw.empty()) return fs::path(".");
  const bool absolute = raw.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view segment : text::split(raw, "/")) {
    if (segment.empty() || segment == ".") continue;
    kept.push_back(segment);
  }
  // The leading slash is lost in the split and put back here, so "//" gives "/", while "./" leaves
  // nothing and becomes ".".
  std::string out = absolute ? "/" : "";
  out += text::join(kept, "/");
  return fs::path(out.empty() ? "." : out);
}

std::optional<fs::path> path_from_text(std::string_view text) {
  const std::string value(text::strip(text));
  if (value.empty()) return std::nullopt;
  // Cleaning comes before expansion, so "~//x" is already "~/x" when the tilde is looked for.
  const fs::path path = expand_user(plain_path(value));
  if (path.is_absolute()) return path;
  // Cleaned again after joining: "." in "/work" joins to "/work/." and must come out as "/work".
  return plain_path((fs::current_path() / path).native());
}

std::optional<fs::path> path_from_env(std::string_view name) { return path_from_text(util::env::get(name).value_or("")); }

fs::path tovik_home() {
  if (auto home = path_from_env(HOME_ENV)) return *home;
  return plain_path(util::env::home_dir()) / ".tovik";
}

fs::path default_persist_dir() { return layout::home_store_dir(tovik_home()); }

fs::path persist_dir() {
  if (auto dir = path_from_env(PERSIST_ENV)) return *dir;
  return default_persist_dir();
}

fs::path staging_root() {
  if (auto dir = path_from_env(STAGING_ENV)) return *dir;
  return layout::home_staging_root(tovik_home());
}

fs::path staging_root(std::string_view value) {
  if (auto dir = path_from_text(value)) return *dir;
  return staging_root();
}

fs::path staging_axis_dir(std::string_view project, std::string_view axis) {
  return layout::staging_axis_dir(staging_root(), project, axis);
}

std::array<fs::path, 2> env_file_chain() { return {layout::home_env_file(tovik_home()), fs::path(".env")}; }

fs::path bootstrap_persist_dir() {
  const fs::path env_file = layout::home_env_file(tovik_home());
  const std::string marker = std::string(PERSIST_ENV).append("=");
  const std::string default_value = default_persist_dir().native();
  bool written = false;
  edit_dotenv_file(env_file, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
    // Set anew on each call, so the flag reflects the last call alone.
    written = false;
    std::string content = current.value_or("");
    for (std::string_view line : text::splitlines(content)) {
      // Any value counts, even an empty one, so a user's own choice is never overridden by a
      // second line.
      if (line.starts_with(marker)) return std::nullopt;
    }
    // The new line must stand on its own even when the file lacks a final break.
    if (!content.empty() && content.back() != '\n' && content.back() != '\r') content.push_back('\n');
    content += marker + default_value + "\n";
    written = true;
    return content;
  });
  if (written) {
    util::log::get_logger("tovik").info("Bootstrapped %s=%s in %s", PERSIST_ENV, default_value, env_file.native());
  }
  // Read from the process environment, not from the file: an existing line naming another folder
  // does not affect this result.
  return persist_dir();
}

}  // namespace tovik::config
