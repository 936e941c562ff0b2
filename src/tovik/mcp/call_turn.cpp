#include "tovik/mcp/call_turn.h"

namespace tovik::mcp {

Server::Answer answer_in_turn(const Server& server, const Json& message, Session& session,
                              const RequestContext& context, const OrderedCalls::Turn& turn) {
  if (!turn.held_back) return server.answer(message, session, context, turn.cancelled);
  // A scope change held back changes nothing either: what was sent after it expects its scope.
  std::optional<std::string> behind;
  if (server.effect_of(message) == CallEffect::ScopeChange) behind = turn.held_back;
  return {.reply = server.held_back(message, *turn.held_back, turn.cancelled),
          .failed_scope_change = std::move(behind)};
}

}  // namespace tovik::mcp
