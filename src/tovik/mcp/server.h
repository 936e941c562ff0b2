#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tovik/mcp/context.h"
#include "tovik/mcp/protocol.h"
#include "tovik/mcp/session.h"
#include "tovik/mcp/tool.h"
#include "tovik/mcp/tool_registry.h"

namespace tovik::mcp {

// What `initialize` tells every client about this server.
struct ServerInfo {
  std::string name{};
  std::string version{};
  // Sent as is when not empty.
  std::string instructions{};
};

// The protocol core: answers JSON-RPC messages of a session, independent of the transport.
// Register every tool before serving; answering is then safe from several threads at once.
class Server {
 public:
  explicit Server(ServerInfo info) : info_(std::move(info)) {}

  // Keeps registration order. Throws std::invalid_argument for an ill-formed or repeated tool.
  void add_tool(Tool tool) { registry_.add(std::move(tool)); }
  const ToolRegistry& registry() const { return registry_; }
  const ServerInfo& info() const { return info_; }

  // Answers one message (request, notification, response or batch) of `session`; nothing for
  // notifications and responses, nor for the requests whose ids are in `cancelled`, which are
  // left undone. Runs tool handlers on the calling thread. Never throws.
  std::optional<Json> handle(const Json& message, Session& session, const RequestContext& context,
                             const RequestIds& cancelled = {}) const;
  struct Answer {
    std::optional<Json> reply{};
    // When a scope change the message holds failed: what the calls sent after it are told.
    std::optional<std::string> failed_scope_change{};
  };
  // As handle(), saying too whether a scope change of the message failed.
  Answer answer(const Json& message, Session& session, const RequestContext& context,
                const RequestIds& cancelled = {}) const;
  // What handling `message` does to its session: the effect of the tool it calls, the strongest
  // of a batch's; Read for everything else.
  CallEffect effect_of(const Json& message) const;
  // The error a batch gets before any of it is acted on (its session takes no batches, or it is
  // empty or too long); none for anything else.
  std::optional<Json> batch_refusal(const Json& message, const Session& session) const;
  // The answer to a call that must not act: each of its requests gets an error saying `why`, but
  // for those in `cancelled`, which get none.
  std::optional<Json> held_back(const Json& message, const std::string& why, const RequestIds& cancelled = {}) const;
  // When `message` holds a scope change and `refusal` turned all of it away: what the calls sent
  // after it are told.
  std::optional<std::string> refused_scope_change(const Json& message, const Json& refusal) const;

 private:
  std::optional<Json> handle_one(const Json& message, Session& session, const RequestContext& context,
                                 bool in_batch) const;
  Json dispatch(const std::string& method, const Json& params, Session& session,
                const RequestContext& context, bool in_batch) const;
  Json initialize(const Json& params, Session& session, bool in_batch) const;
  Json call_tool(const Json& params, const Session& session, const RequestContext& context) const;
  // When `one`, a single message, changes its session's scope and `reply`, its own answer, says
  // the change failed: what the calls sent after it are told (the failed tool and its error).
  std::optional<std::string> scope_change_failure(const Json& one, const std::optional<Json>& reply) const;

  ServerInfo info_;
  ToolRegistry registry_;
};

// Message shapes the transports route on.
bool is_request(const Json& message);             // has a method and an id
bool contains_request(const Json& message);       // a request, or a batch holding one
bool is_initialize_request(const Json& message);  // a single `initialize` request
bool is_tool_call(const Json& message);           // a single `tools/call` request
// The ids of the requests a message holds, as RequestIds name them.
RequestIds request_ids(const Json& message);
// The requests a message (or the batch) cancels: the `requestId` of each `notifications/cancelled`.
RequestIds cancelled_requests(const Json& message);

}  // namespace tovik::mcp
