#pragma once
// The one place raw API keys are made and key grants written, and the seeding
// of grants for the keys a container receives in its environment. A raw key
// is returned to the caller that shows it once; only its hash is stored.

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/authz/store.h"
#include "tovik/azure/client_options.h"

namespace tovik::authz {

inline constexpr std::string_view KEY_PREFIX = "tv_";

// "tv_" and 43 characters of unpadded base64url over 32 bytes from the
// operating system's random source.
std::string new_key();

// The table store of the environment's settings; nullptr when no backend is
// configured, or (with a warning) when it cannot be built. Its calls end as `calls` says.
std::shared_ptr<GrantStore> open_store(const azure::ClientOptions& calls = {});

// Writes an enabled key grant under hash_key(raw_key) and returns the hash.
std::string register_key(const GrantStore& store, std::string_view raw_key, const std::string& projects,
                         const std::string& scope, const std::string& zones = "*", const std::string& label = "",
                         const std::string& by = "tovik");

// Registers the key with updated_by "bootstrap" unless its hash has a row
// (whatever its state); true when it wrote one. A failed lookup throws.
bool seed_key_if_absent(const GrantStore& store, std::string_view raw_key, const std::string& projects,
                        const std::string& scope, const std::string& label = "");

// The rows whose projects name one of `slugs` (a wildcard names none), disabled ones included, in
// the store's order. Grants name projects by slug, so these are the rows a rename moves a project
// away from or onto. Throws when the store cannot be read.
std::vector<Grant> rows_naming(const GrantStore& store, const std::vector<std::string>& slugs);

// Keys separated by commas and white space, in order, duplicates kept.
std::vector<std::string> parse_keys(std::string_view value);

// When TOVIK_AUTHZ_AUTOSEED is on: seeds admin grants for TOVIK_ADMIN_API_KEYS,
// then read grants for TOVIK_API_KEYS (projects TOVIK_AUTOSEED_USER_PROJECTS,
// default "*"). Returns the counts of grants created, {"admin": n, "user": m};
// logs counts only. The table's calls end as `calls` says.
std::map<std::string, int> autoseed_from_env(const azure::ClientOptions& calls = {});
// The same with a given store opener (tests).
std::map<std::string, int> autoseed_from_env(const std::function<std::shared_ptr<GrantStore>()>& opener);

}  // namespace tovik::authz
