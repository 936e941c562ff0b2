#pragma once
// Which (project, environment) pairs the store holds. Callers may name any
// valid environment, so readers answer only for pairs something was written
// to: the server opens nothing else, and commands that read one pair refuse
// any other instead of reporting on nothing.

#include "tovik/config/registry.h"

namespace tovik::config {
struct Settings;
}

namespace tovik::factory {

// Whether the store holds the settings' pair: its project is registered, and
// the registry lists the environment for it or one of the pair's vector tables
// exists (stores written before writers listed every environment they wrote).
// Opens nothing that stays open and writes nothing.
bool store_holds_pair(const config::Settings& settings);

// The project's record in `registry` when the store holds the settings' pair;
// otherwise config::UnregisteredProjectError or config::UnregisteredEnvironmentError,
// one line naming what the registry holds.
config::ProjectRecord require_held_pair(const config::Settings& settings, const config::ProjectRegistry& registry);

}  // namespace tovik::factory
