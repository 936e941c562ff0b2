#pragma once

#include <optional>

#include "tovik/mcp/context.h"
#include "tovik/mcp/ordered_calls.h"
#include "tovik/mcp/server.h"
#include "tovik/mcp/session.h"

namespace tovik::mcp {

// Answers a queued call (a tool call or a batch) in its turn. One held back by a failed scope
// change acts on nothing and answers each request with why. When a scope change of the call failed,
// or was held back itself, `failed_scope_change` says why: the transport holds back the calls placed
// after it (Turn::hold_back_later) as the last step before the answer goes out, so that none sent
// before that answer runs in the scope the session meant to leave.
Server::Answer answer_in_turn(const Server& server, const Json& message, Session& session,
                              const RequestContext& context, const OrderedCalls::Turn& turn);

}  // namespace tovik::mcp
