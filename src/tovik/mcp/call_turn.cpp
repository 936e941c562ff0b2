#include "tovik/mcp/call_turn.h"

namespace tovik::mcp {

std::optional<Json> answer_in_turn(const Server& server, const Json& message, Session& session,
                                   const RequestContext& context, const OrderedCalls::Turn& turn) {
  if (turn.held_back) return server.held_back(message, *turn.held_back, turn.cancelled);
  std::optional<Json> reply = server.handle(message, session, context, turn.cancelled);
  if (turn.hold_back_later) {
    if (const auto failure = server.failed_scope_change(message, reply)) turn.hold_back_later(*failure);
  }
  return reply;
}

}  // namespace tovik::mcp
