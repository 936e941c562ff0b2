/*
 * Turns environment variables and command-line names into a SnapshotConfig, and a config into blob
 * names. from_env settles project and environment first, because the default prefix is built from
 * them; zone_names then builds on the prefix and whole_names on the environment. config_for_pair
 * redirects an existing config to another pair, which works only while the environment fixes no
 * prefix.
 */
#include "tovik/snapshot/config.h"

#include <algorithm>

#include "tovik/util/env.h"
#include "tovik/util/hash.h"
#include "tovik/util/text.h"

namespace tovik::snapshot {
namespace {

std::string trimmed(std::string_view text) { return std::string(util::text::strip(text)); }

// The trimmed value, or `fallback` when unset or blank.
std::string trimmed_or(const char* name, std::string_view fallback) {
  std::string value = trimmed(util::env::get(name).value_or(""));
  return value.empty() ? std::string(fallback) : value;
}

// Blank becomes nullopt, so a variable set to spaces does not select a way to connect.
std::optional<std::string> trimmed_optional(const char* name) {
  std::string value = trimmed(util::env::get(name).value_or(""));
  return value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
}

}  // namespace

bool is_vector_zone(std::string_view zone) {
  return std::find(VECTOR_ZONES.begin(), VECTOR_ZONES.end(), zone) != VECTOR_ZONES.end();
}

bool is_known_zone(std::string_view zone) {
  return std::find(ALL_ZONES.begin(), ALL_ZONES.end(), zone) != ALL_ZONES.end();
}

ScopeNames ScopeNames::of(const std::map<std::string, std::string, std::less<>>& values) {
  // A field present with an empty value is still a given name; nullopt means the key is missing.
  const auto value = [&values](std::string_view field) -> std::optional<std::string> {
    const auto found = values.find(field);
    return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  return {.project = value("project"), .environment = value("environment")};
}

std::string unknown_zone_message(std::string_view zone) {
  std::string known;
  for (std::size_t i = 0; i < ALL_ZONES.size(); ++i) {
    // Picks the separator before each name: nothing for the first, " or " for the last, ", "
    // between, as in "a, b or c".
    known += i == 0 ? "" : i + 1 == ALL_ZONES.size() ? " or " : ", ";
    known += ALL_ZONES[i];
  }
  return "unknown snapshot zone '" + std::string(zone) + "': use " + known;
}

// Reads the environment at each call and not a config, so a prefix put into a SnapshotConfig by
// hand does not count here.
bool prefix_per_pair() { return trimmed(util::env::get("TOVIK_SNAPSHOT_PREFIX").value_or("")).empty(); }

std::optional<SnapshotConfig> config_for_pair(const SnapshotConfig& base, std::string_view project,
                                              std::string_view environment) {
  if (!prefix_per_pair()) return std::nullopt;
  // Container, credentials, mode and timings carry over from `base`; only the prefix and env
  // change.
  SnapshotConfig cfg = base;
  cfg.prefix = std::string(project) + "/" + std::string(environment);
  cfg.env = std::string(environment);
  return cfg;
}

SnapshotConfig SnapshotConfig::from_env(const ScopeNames& given) {
  SnapshotConfig cfg;
  cfg.enabled = util::text::is_truthy(util::env::get("TOVIK_SNAPSHOT_ENABLED").value_or(""));
  if (const auto container = util::env::get("TOVIK_SNAPSHOT_CONTAINER")) cfg.container = trimmed(*container);
  // A given name is used as it stands, even when empty; trimming and defaults apply to the
  // environment variables.
  const std::string project = given.project ? *given.project : trimmed_or("TOVIK_PROJECT", "default");
  cfg.env = given.environment ? *given.environment : trimmed_or("TOVIK_ENVIRONMENT", "dev");
  std::string prefix = trimmed_or("TOVIK_SNAPSHOT_PREFIX", project + "/" + cfg.env);
  // Strips slashes at both ends and keeps inner ones: "/team/app//" has first = 1 and last = 8, so
  // 8 characters remain, "team/app". Slashes alone leave an empty prefix.
  const auto first = prefix.find_first_not_of('/');
  prefix = first == std::string::npos ? std::string() : prefix.substr(first, prefix.find_last_not_of('/') - first + 1);
  cfg.prefix = prefix;
  const std::string mode = util::text::py_lower(trimmed(util::env::get("TOVIK_SNAPSHOT_MODE").value_or("zone")));
  // Case is ignored, and whatever is not "whole" means "zone".
  cfg.mode = mode == "whole" ? "whole" : "zone";
  cfg.account_url = trimmed_optional("TOVIK_SNAPSHOT_ACCOUNT_URL");
  cfg.connection_string = trimmed_optional("TOVIK_SNAPSHOT_CONNECTION_STRING");
  return cfg;
}

std::string_view ext(std::string_view zone) { return is_vector_zone(zone) ? "jsonl.gz" : "tgz"; }

BlobNames zone_names(const SnapshotConfig& cfg, std::string_view zone) {
  // With prefix "default/dev" the graph zone's payload is "default/dev/zones/graph/current.tgz".
  const std::string base = cfg.prefix + "/zones/" + std::string(zone);
  const std::string extension(ext(zone));
  return {base + "/current." + extension, base + "/previous." + extension, base + "/manifest.json"};
}

BlobNames whole_names(const SnapshotConfig& cfg) {
  // Built from env alone, so changing the prefix does not move these blobs.
  const std::string base = cfg.env + "/whole";
  return {base + "/current.tgz", base + "/previous.tgz", base + "/manifest.json"};
}

std::string sha(std::string_view data) { return util::hash::sha256_hex(data); }

}  // namespace tovik::snapshot
