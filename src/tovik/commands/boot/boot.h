#pragma once
// tovik-boot: prepares the store of a new container replica (persist folder
// recorded, snapshots restored, optional graph rebuild and help seeding
// through tovik-admin, grant seeding), then replaces itself with the command
// it wraps. Every preparation step logs its failure and the next one runs.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "tovik/azure/client_options.h"

namespace tovik::boot {

inline constexpr int DEFAULT_STEP_TIMEOUT_SECONDS = 300;
// The setting that bounds, in whole seconds, every call of a start to blob and table storage
// together (its restore and its grant seeding): DEFAULT_STEP_TIMEOUT_SECONDS unless set.
inline constexpr const char* STORAGE_TIMEOUT_SETTING = "TOVIK_BOOT_STORAGE_TIMEOUT";

// `name` parsed as a whole number of seconds (blanks around it allowed);
// DEFAULT_STEP_TIMEOUT_SECONDS when unset or not a number.
int step_timeout(const char* name);

struct BootHooks {
  // Seeds grants for the configured API keys; decides by its own switch. Its calls end as the
  // options say (the start stopping, or past its deadline). Errors are logged and start-up goes on.
  std::function<void(const azure::ClientOptions&)> seed_grants{};
};

// Runs the steps and execs `command` (argv[0] looked up on PATH). Returns only
// when it cannot: 0 after printing the usage for "--help" or "-h" (nothing
// else runs), 0 when SIGINT or SIGTERM came before the command started (the
// step under way ends at once, no later one runs, and the command is not
// started), 2 without a command (nothing else runs), 1 for an invalid
// TOVIK_LOG_LEVEL, settings that fail validation while the graph step decides,
// or a command that cannot be executed.
int main(const std::vector<std::string>& command, const BootHooks& hooks = {});

}  // namespace tovik::boot
