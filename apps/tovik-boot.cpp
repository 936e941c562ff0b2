// tovik-boot: the container entry point. Prepares the store, then becomes the
// wrapped command (typically tovik-server --http).

#include <string>
#include <vector>

#include "tovik/authz/service.h"
#include "tovik/commands/boot/boot.h"

int main(int argc, char** argv) {
  tovik::boot::BootHooks hooks;
  hooks.seed_grants = [](const tovik::azure::ClientOptions& calls) { tovik::authz::autoseed_from_env(calls); };
  return tovik::boot::main(std::vector<std::string>(argv + 1, argv + argc), hooks);
}
