#pragma once

#include "tovik/authz/grant.h"

namespace tovik::auth {

// A caller's resolved permissions from the grant map (the grant model's own type): the projects
// ("*" reaches every one), the zones and whether the caller administers them. The all-empty value
// denies everything.
using Effective = authz::Effective;

}  // namespace tovik::auth
