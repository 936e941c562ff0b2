#pragma once

// Systems for (project, environment) pairs the store does not hold. Any caller may name any valid
// environment, so the server must not open, keep or create anything for the names it is given:
// such a pair gets a system whose every read answers empty (which pairs the store holds:
// factory/held_pairs.h).

#include <memory>

#include "tovik/config/settings.h"
#include "tovik/factory/factory.h"

namespace tovik::server {

// A system for the settings' pair that reads as empty and refuses writes. Nothing of the pair is
// opened; a registered project's graph, which all its environments share, is read as usual.
std::shared_ptr<const factory::TovikSystem> empty_system(const std::shared_ptr<const config::Settings>& settings);

}  // namespace tovik::server
