/*
 * Binds a caller to the running thread through guard objects and checks what the current_*
 * functions and require_admin() answer inside and after the guard's scope. PrincipalContext sets
 * scopes, grant and session id together, PrincipalScope swaps the scopes alone, and RequestBinding
 * derives the binding from an MCP request context. Each guard must be a named local, because its
 * destructor puts the former binding back. The last two tests cover how an access token turns into
 * a scope set and into a caller identity.
 */
#include "tovik/auth/context.h"

#include <gtest/gtest.h>

#include <barrier>
#include <stdexcept>
#include <thread>

#include "tovik/auth/principal.h"
#include "tovik/mcp/context.h"

namespace tovik::auth {
namespace {

const ScopeSet kRead = {"tovik.read"};
const ScopeSet kAdmin = {"tovik.read", "tovik.admin"};
// Bound as a grant, this empty value denies; it is not the same as std::nullopt, which leaves the
// decision to the scopes.
const Effective kDenyAll{};

TEST(RequestPrincipal, RequireAdminDecidesByGrantThenScopesThenOrigin) {
  EXPECT_FALSE(current_principal());
  EXPECT_FALSE(current_grant());
  EXPECT_FALSE(current_session_id());
  EXPECT_TRUE(require_admin()) << "nothing bound: the local owner";
  struct Case {
    const char* name;
    std::optional<ScopeSet> scopes;
    std::optional<Effective> grant;
    bool admin;
  };
  // A grant, when present, settles the answer by its own admin flag: kAdmin with a grant for "a"
  // gives false, kRead with an admin grant gives true. An empty ScopeSet still counts as a bound
  // caller, so it is refused, unlike the unbound state checked above.
  const Case cases[] = {
      {"empty scope set", ScopeSet{}, std::nullopt, false},
      {"read scope", kRead, std::nullopt, false},
      {"admin scope", kAdmin, std::nullopt, true},
      {"grant without admin beats the admin scope", kAdmin, Effective{.projects = {"a"}}, false},
      {"grant with admin beats the read scope", kRead, Effective{.projects = {"a"}, .admin = true}, true},
      {"deny-all grant", kAdmin, kDenyAll, false},
      {"grant alone", std::nullopt, Effective{.admin = true}, true},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that it is released before the next case; the check after the
    // loop relies on that.
    const PrincipalContext bound(c.scopes, c.grant, "sid");
    EXPECT_EQ(require_admin(), c.admin) << c.name;
  }
  EXPECT_TRUE(require_admin());
}

TEST(RequestPrincipal, NestedBindingsRestoreOnEveryExit) {
  {
    const PrincipalContext outer(kAdmin, Effective{.projects = {"p"}}, "s-1");
    {
      // Replaces the scopes while the outer grant and session id stay visible.
      const PrincipalScope inner(kRead);
      EXPECT_EQ(current_principal(), kRead);
      EXPECT_EQ(current_grant(), (Effective{.projects = {"p"}}));
      EXPECT_EQ(current_session_id(), "s-1");
    }
    EXPECT_EQ(current_principal(), kAdmin);
    try {
      // Stack unwinding destroys this binding before the handler runs, so a tool that throws does
      // not leave its deny-all caller on the thread.
      const PrincipalContext failing(ScopeSet{}, kDenyAll, "s-2");
      throw std::runtime_error("tool failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(current_principal(), kAdmin);
    EXPECT_EQ(current_session_id(), "s-1");
  }
  EXPECT_FALSE(current_principal());
  EXPECT_FALSE(current_grant());
  EXPECT_FALSE(current_session_id());
}

TEST(RequestPrincipal, ConcurrentRequestsSeeOnlyTheirOwnCaller) {
  // Used twice per thread: the first wait makes both bindings exist before either is read, the
  // second keeps both alive until both were read. With process-wide state one thread would see the
  // other's caller.
  std::barrier both_bound(2);
  bool admin_seen[2] = {};
  std::optional<std::string> sessions[2];
  const auto serve = [&](int i, const ScopeSet& scopes) {
    const PrincipalContext bound(scopes, std::nullopt, "session-" + std::to_string(i));
    both_bound.arrive_and_wait();
    admin_seen[i] = require_admin();
    sessions[i] = current_session_id();
    both_bound.arrive_and_wait();
  };
  std::thread first(serve, 0, kAdmin);
  std::thread second(serve, 1, kRead);
  first.join();
  second.join();
  EXPECT_TRUE(admin_seen[0]);
  EXPECT_FALSE(admin_seen[1]);
  EXPECT_EQ(sessions[0], "session-0");
  EXPECT_EQ(sessions[1], "session-1");
}

TEST(RequestPrincipal, NetworkRequestWithoutCallerIsNeverTheOwner) {
  const auto context = [](mcp::TransportKind transport, std::shared_ptr<const mcp::Principal> principal) {
    return mcp::RequestContext{.transport = transport, .principal = std::move(principal)};
  };
  const auto reader = std::make_shared<const Caller>(AccessToken{.token = "r", .scopes = {"tovik.read"}});
  const auto admin = std::make_shared<const Caller>(AccessToken{.token = "a", .scopes = {"tovik.read", "tovik.admin"}});
  struct Case {
    const char* name;
    mcp::RequestContext context;
    bool anonymous_owner;
    bool admin;
  };
  // Without a principal, stdio counts as the owner and HTTP does so only when anonymous_owner is
  // set. The "read key" case sets that flag too and still gets false: it does not raise a known
  // caller.
  const Case cases[] = {
      {"stdio", context(mcp::TransportKind::Stdio, nullptr), false, true},
      {"anonymous http", context(mcp::TransportKind::Http, nullptr), false, false},
      {"anonymous http, opted in", context(mcp::TransportKind::Http, nullptr), true, true},
      {"read key", context(mcp::TransportKind::Http, reader), true, false},
      {"admin key", context(mcp::TransportKind::Http, admin), false, true},
  };
  for (const Case& c : cases) {
    {
      const RequestBinding bound(c.context, c.anonymous_owner);
      EXPECT_EQ(require_admin(), c.admin) << c.name;
    }
    EXPECT_TRUE(require_admin()) << c.name << ": released";
  }
}

TEST(RequestPrincipal, ScopesFromAccessToken) {
  EXPECT_EQ(scopes_from_access_token(AccessToken{}), ScopeSet{});
  EXPECT_EQ(scopes_from_access_token(AccessToken{.scopes = {"tovik.read", "tovik.read"}}), kRead);
}

TEST(RequestPrincipal, CallerIdentityNamesTheCredentialWithoutHoldingIt) {
  const Caller key(AccessToken{.token = "secret-key", .client_id = "api-key"});
  EXPECT_EQ(key.identity().find("secret-key"), std::string::npos);
  EXPECT_NE(key.identity(), Caller(AccessToken{.token = "other-key"}).identity());
  // Two tokens of one subject are one caller, so a refreshed token keeps its sessions.
  const auto signed_token = [](std::string token, std::string subject) {
    return Caller(AccessToken{.token = std::move(token), .subject = std::move(subject),
                              .claims = nlohmann::json{{"sub", "x"}}});
  };
  EXPECT_EQ(signed_token("t1", "alice").identity(), signed_token("t2", "alice").identity());
  // Same token text, different subject: the subject tells signed callers apart.
  EXPECT_NE(signed_token("t1", "alice").identity(), signed_token("t1", "bob").identity());
}

}  // namespace
}  // namespace tovik::auth
