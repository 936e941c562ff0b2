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

  // What answering a message came to.
  struct Handled {
    std::optional<Json> reply{};
    // Why the request failed, as known where it failed: the error it is answered with, or what
    // made its tool call fail (its refusal's "error", its arguments, what its handler threw).
    // None when it did not fail, and for notifications and responses.
    std::optional<std::string> failure{};
  };
  // Answers one message of `session` that is not a batch: a request, notification or response (the
  // last two get no reply). `in_batch`: it is an element of one. Runs a tool's handler on the
  // calling thread. Never throws.
  Handled respond(const Json& one, Session& session, const RequestContext& context, bool in_batch = false) const;
  // As respond(), for a batch too: its messages each in turn, whatever the others came to, but for
  // the requests whose ids are in `cancelled`, which are left undone and unanswered. The transports
  // answer through CallTurns instead, which keeps each session's order.
  std::optional<Json> handle(const Json& message, Session& session, const RequestContext& context,
                             const RequestIds& cancelled = {}) const;
  // What handling `message` does to its session: the effect of the tool it calls, the strongest
  // of a batch's; Read for everything else.
  CallEffect effect_of(const Json& message) const;
  // The error a batch gets before any of it is acted on (its session takes no batches, or it is
  // empty or too long), and why; none for anything else.
  std::optional<Handled> batch_refusal(const Json& message, const Session& session) const;

 private:
  Json dispatch(const std::string& method, const Json& params, Session& session, const RequestContext& context,
                bool in_batch, std::optional<std::string>& failure) const;
  Json initialize(const Json& params, Session& session, bool in_batch) const;
  // Fills `failure` when the call fails.
  Json call_tool(const Json& params, const Session& session, const RequestContext& context,
                 std::optional<std::string>& failure) const;

  ServerInfo info_;
  ToolRegistry registry_;
};

// Message shapes the transports route on.
bool is_request(const Json& message);             // has a method and an id
bool contains_request(const Json& message);       // a request, or a batch holding one
bool is_initialize_request(const Json& message);  // a single `initialize` request
bool is_tool_call(const Json& message);           // a single `tools/call` request
// The name of the tool a single `tools/call` request calls; empty when it names none.
std::string called_tool(const Json& message);
// The tool a `tools/call` names, sent as a request or as a notification; empty for anything else.
std::string tool_of(const Json& message);
// Why a `tools/call` sent as a notification (no id) was not run.
inline constexpr std::string_view kToolNotified = "it was sent as a notification (no \"id\"), and a tool runs only as a request";
// Whether `message`, not a batch, is a request whose id is in `ids`.
bool is_request_in(const Json& message, const RequestIds& ids);
// The ids of the requests a message holds, as RequestIds name them.
RequestIds request_ids(const Json& message);
// The requests a message (or the batch) cancels: the `requestId` of each `notifications/cancelled`.
RequestIds cancelled_requests(const Json& message);

}  // namespace tovik::mcp
