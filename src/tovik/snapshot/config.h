#pragma once
// What every snapshot operation shares: the zones and their order, the
// snapshot settings from the environment, blob names and the payload digest.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tovik/azure/client_options.h"
#include "tovik/config/axes.h"

namespace tovik::snapshot {

inline constexpr std::string_view META_ZONE = "meta";
// One zone per knowledge axis, named and ordered as the axis table has them.
inline constexpr auto VECTOR_ZONES = [] {
  std::array<std::string_view, config::AXES.size()> zones{};
  for (std::size_t i = 0; i < zones.size(); ++i) zones[i] = config::AXES[i].name;
  return zones;
}();
inline constexpr std::string_view GRAPH_ZONE = "graph";
// Backup and restore visit the zones in this order: the registry first, so the
// project id that names the collections is settled before they are touched.
inline constexpr auto ALL_ZONES = [] {
  std::array<std::string_view, VECTOR_ZONES.size() + 2> zones{};
  zones.front() = META_ZONE;
  for (std::size_t i = 0; i < VECTOR_ZONES.size(); ++i) zones[i + 1] = VECTOR_ZONES[i];
  zones.back() = GRAPH_ZONE;
  return zones;
}();

inline constexpr std::string_view DEFAULT_CONTAINER = "tovik-snapshots";

bool is_vector_zone(std::string_view zone);
bool is_known_zone(std::string_view zone);
// "unknown snapshot zone '<zone>': use meta, specs, bugs, devops, code or graph".
std::string unknown_zone_message(std::string_view zone);

// Names standing in for TOVIK_PROJECT and TOVIK_ENVIRONMENT where given: the
// scope options of a command line.
struct ScopeNames {
  std::optional<std::string> project{};
  std::optional<std::string> environment{};

  // The "project" and "environment" of settings values, where they hold them.
  static ScopeNames of(const std::map<std::string, std::string, std::less<>>& values);
};

struct SnapshotConfig {
  bool enabled = false;
  std::string container{DEFAULT_CONTAINER};
  std::string prefix{};  // no leading or trailing '/' when built by from_env
  std::optional<std::string> account_url{};
  std::optional<std::string> connection_string{};
  std::string mode = "zone";  // "zone" or "whole"
  std::string env = "dev";
  // How one writer holds a zone while it publishes or rolls it back: the
  // lease's duration, and how long another writer waits for it. Not read
  // from the environment.
  std::chrono::seconds lease_duration{30};
  std::chrono::seconds lease_patience{120};
  // How its blob calls may end early (a command being stopped). Not read from the environment.
  azure::ClientOptions calls{};

  // TOVIK_SNAPSHOT_ENABLED, _CONTAINER, _PREFIX (default "<project>/<env>" from
  // TOVIK_PROJECT and TOVIK_ENVIRONMENT, or from `given` where it names them),
  // _MODE, _ACCOUNT_URL and _CONNECTION_STRING. Never fails: odd values fall
  // back to the defaults.
  static SnapshotConfig from_env(const ScopeNames& given = {});
};

// Whether the prefix follows the (project, environment) pair, as it does
// unless TOVIK_SNAPSHOT_PREFIX fixes one: then every pair of a home has
// snapshots of its own under "<project>/<env>".
bool prefix_per_pair();
// `base` addressing the pair's own snapshots: prefix "<project>/<env>" and env
// `environment`; nullopt when TOVIK_SNAPSHOT_PREFIX fixes one prefix, which
// names no other pair than the configured one.
std::optional<SnapshotConfig> config_for_pair(const SnapshotConfig& base, std::string_view project,
                                              std::string_view environment);

// "jsonl.gz" for a vector zone, "tgz" for every other name.
std::string_view ext(std::string_view zone);

struct BlobNames {
  std::string current;
  std::string previous;
  std::string manifest;
};

// "<prefix>/zones/<zone>/current.<ext>", ".../previous.<ext>", ".../manifest.json".
BlobNames zone_names(const SnapshotConfig& cfg, std::string_view zone);
// "<env>/whole/current.tgz", ".../previous.tgz", ".../manifest.json".
BlobNames whole_names(const SnapshotConfig& cfg);

// SHA-256 of the payload as 64 lower-case hex digits.
std::string sha(std::string_view data);

}  // namespace tovik::snapshot
