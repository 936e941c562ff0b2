/*
 * Copies a token's scope list into a set, which drops duplicates.
 */
#include "tovik/auth/scopes.h"

#include "tovik/auth/verifiers.h"

namespace tovik::auth {

ScopeSet scopes_from_access_token(const AccessToken& access) { return ScopeSet(access.scopes.begin(), access.scopes.end()); }

}  // namespace tovik::auth
