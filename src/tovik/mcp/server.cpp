#include "tovik/mcp/server.h"

#include <algorithm>

namespace tovik::mcp {
namespace {

// Batches exist only in this revision of the protocol.
constexpr std::string_view kBatchVersion = "2025-03-26";
// From this revision on, arguments that do not fit are a failed tool call the model can read
// and correct; before it they are a protocol error.
constexpr std::string_view kArgumentErrorsAsToolErrors = "2025-11-25";
constexpr std::string_view kStructuredContentSince = "2025-06-18";

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

// A longer id is refused: ids are kept while their calls wait.
bool id_too_long(const Json& id) { return id.is_string() && id.get_ref<const std::string&>().size() > kMaxRequestIdBytes; }

// 7 and "7" are different requests.
std::string id_text(const Json& id) { return id.dump(); }

// Calls `visit` with the message, or each message of a batch.
template <typename Visit>
void each_message(const Json& message, Visit visit) {
  if (!message.is_array()) return visit(message);
  for (const Json& element : message) visit(element);
}

// Revisions are dates, so text order is time order. No revision yet counts as the newest.
bool at_least(const std::optional<std::string>& version, std::string_view since) {
  return !version || *version >= since;
}

// A result whose first key is "error" is a refusal in the tools' own shape, whichever road it took.
bool is_refusal(const Json& value) {
  return value.is_object() && !value.empty() && value.begin().key() == "error";
}

// Why a refusal refuses: its "error" when that is text, else the refusal itself.
std::string refusal_reason(const Json& value) {
  const Json& error = value.begin().value();
  return error.is_string() ? error.get<std::string>() : to_wire(value);
}

}  // namespace

bool is_request_in(const Json& message, const RequestIds& ids) {
  if (ids.empty() || !is_request(message) || !valid_id(message["id"])) return false;
  return std::find(ids.begin(), ids.end(), id_text(message["id"])) != ids.end();
}

std::string called_tool(const Json& message) {
  if (!is_tool_call(message)) return {};
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return {};
  const auto name = params->find("name");
  return name != params->end() && name->is_string() ? name->get<std::string>() : std::string();
}

std::string tool_of(const Json& message) {
  if (!message.is_object() || message.value("method", Json()) != "tools/call") return {};
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return {};
  const auto name = params->find("name");
  return name != params->end() && name->is_string() ? name->get<std::string>() : std::string();
}

bool is_request(const Json& message) {
  return message.is_object() && message.contains("method") && message.contains("id");
}

bool contains_request(const Json& message) {
  if (!message.is_array()) return is_request(message);
  for (const Json& element : message) {
    if (is_request(element)) return true;
  }
  return false;
}

bool is_initialize_request(const Json& message) {
  if (!is_request(message)) return false;
  const Json& method = message["method"];
  return method.is_string() && method.get_ref<const std::string&>() == "initialize";
}

bool is_tool_call(const Json& message) {
  if (!is_request(message)) return false;
  const Json& method = message["method"];
  return method.is_string() && method.get_ref<const std::string&>() == "tools/call";
}

RequestIds request_ids(const Json& message) {
  RequestIds ids;
  each_message(message, [&ids](const Json& one) {
    if (is_request(one) && valid_id(one["id"]) && !id_too_long(one["id"])) ids.push_back(id_text(one["id"]));
  });
  return ids;
}

RequestIds cancelled_requests(const Json& message) {
  RequestIds ids;
  each_message(message, [&ids](const Json& one) {
    if (!one.is_object() || one.contains("id") || one.value("method", Json()) != "notifications/cancelled") return;
    const auto params = one.find("params");
    if (params == one.end() || !params->is_object()) return;
    const auto id = params->find("requestId");
    if (id != params->end() && valid_id(*id) && !id_too_long(*id)) ids.push_back(id_text(*id));
  });
  return ids;
}

CallEffect Server::effect_of(const Json& message) const {
  // A tool sent as a notification counts as what it would do: its sender counts on it.
  const auto effect_of_one = [this](const Json& one) {
    const std::string name = tool_of(one);
    const Tool* tool = name.empty() ? nullptr : registry_.find(name);
    return tool == nullptr ? CallEffect::Read : tool->effect;
  };
  if (!message.is_array()) return effect_of_one(message);
  CallEffect effect = CallEffect::Read;
  for (const Json& element : message) effect = stronger(effect, effect_of_one(element));
  return effect;
}

std::optional<Server::Handled> Server::batch_refusal(const Json& message, const Session& session) const {
  if (!message.is_array()) return std::nullopt;
  const auto refused = [](std::string why) {
    return Handled{.reply = make_error(nullptr, kInvalidRequest, why), .failure = why};
  };
  const auto version = session.protocol_version();
  if (!version || *version != kBatchVersion) {
    return refused("Invalid Request: batches are not supported by protocol revision " +
                   version.value_or("(not initialized)"));
  }
  if (message.empty()) return refused("Invalid Request: empty batch");
  if (message.size() > kMaxBatchLength) {
    return refused("Invalid Request: a batch holds at most " + std::to_string(kMaxBatchLength) + " messages");
  }
  return std::nullopt;
}

std::optional<Json> Server::handle(const Json& message, Session& session, const RequestContext& context,
                                   const RequestIds& cancelled) const {
  if (!message.is_array()) {
    if (is_request_in(message, cancelled)) return std::nullopt;
    return respond(message, session, context).reply;
  }
  if (auto refused = batch_refusal(message, session)) return std::move(refused->reply);
  Json replies = Json::array();
  for (const Json& element : message) {
    if (is_request_in(element, cancelled)) continue;
    if (auto reply = respond(element, session, context, true).reply) replies.push_back(std::move(*reply));
  }
  if (replies.empty()) return std::nullopt;
  return replies;
}

Server::Handled Server::respond(const Json& message, Session& session, const RequestContext& context,
                                bool in_batch) const {
  // An error answers a request that failed: its message says why.
  const auto error = [](const Json& id, int code, const std::string& why) {
    return Handled{.reply = make_error(id, code, why), .failure = why};
  };
  if (!message.is_object()) return error(nullptr, kInvalidRequest, "Invalid Request: not a JSON-RPC object");
  const auto method = message.find("method");
  // A response (to a request we never send, or an error about our reply): never answered, so
  // that two peers cannot bounce errors back and forth.
  if (method == message.end() && (message.contains("result") || message.contains("error"))) return {};
  const auto id = message.find("id");
  const bool notification = id == message.end();
  if (!notification && !valid_id(*id)) {
    return error(nullptr, kInvalidRequest, "Invalid Request: \"id\" must be a string or an integer");
  }
  if (!notification && id_too_long(*id)) {
    return error(nullptr, kInvalidRequest,
                 "Invalid Request: \"id\" is longer than " + std::to_string(kMaxRequestIdBytes) + " bytes");
  }
  // Errors about a request echo its id when it is readable, so the client can match them.
  const Json reply_id = notification ? Json(nullptr) : *id;
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    return error(reply_id, kInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
  }
  if (method == message.end()) return error(reply_id, kInvalidRequest, "Invalid Request: no \"method\"");
  if (!method->is_string()) return error(reply_id, kInvalidRequest, "Invalid Request: \"method\" must be a string");
  const auto params = message.find("params");
  if (params != message.end() && !params->is_object()) {
    if (notification) return {};
    return error(reply_id, kInvalidParams, "Invalid params: \"params\" must be an object");
  }
  // Notifications need no answer. The transports act on cancellations as they arrive: a call
  // already running when its cancellation comes runs to its end. A tool sent as one is never run:
  // a call must be a request, and nothing could tell its sender what became of it.
  if (notification) {
    if (*method == "tools/call") return {.failure = std::string(kToolNotified)};
    return {};
  }
  const Json no_params = Json::object();
  try {
    std::optional<std::string> failure;
    Json result = dispatch(method->get_ref<const std::string&>(), params == message.end() ? no_params : *params,
                           session, context, in_batch, failure);
    return {.reply = make_result(reply_id, std::move(result)), .failure = std::move(failure)};
  } catch (const RpcError& failed) {
    return error(reply_id, failed.code(), failed.what());
  } catch (const std::exception& failed) {
    return error(reply_id, kInternalError, std::string("Internal error: ") + failed.what());
  } catch (...) {
    return error(reply_id, kInternalError, "Internal error");
  }
}

Json Server::dispatch(const std::string& method, const Json& params, Session& session, const RequestContext& context,
                      bool in_batch, std::optional<std::string>& failure) const {
  if (method == "initialize") return initialize(params, session, in_batch);
  if (method == "ping") return Json::object();
  if (method == "tools/list") return registry_.listing_result();
  if (method == "tools/call") return call_tool(params, session, context, failure);
  throw RpcError(kMethodNotFound, "Method not found: " + method);
}

Json Server::initialize(const Json& params, Session& session, bool in_batch) const {
  if (in_batch) throw RpcError(kInvalidRequest, "Invalid Request: initialize must not be part of a batch");
  const auto requested = params.find("protocolVersion");
  if (requested == params.end() || !requested->is_string()) {
    throw RpcError(kInvalidParams, "Invalid params: \"protocolVersion\" must be a string");
  }
  const std::string version = negotiate_version(requested->get_ref<const std::string&>());
  if (!session.begin(version)) throw RpcError(kInvalidRequest, "Invalid Request: the session is already initialized");
  Json result = {{"protocolVersion", version},
                 {"capabilities", {{"tools", {{"listChanged", false}}}}},
                 {"serverInfo", {{"name", info_.name}, {"version", info_.version}}}};
  if (!info_.instructions.empty()) result["instructions"] = info_.instructions;
  return result;
}

Json Server::call_tool(const Json& params, const Session& session, const RequestContext& context,
                       std::optional<std::string>& failure) const {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    throw RpcError(kInvalidParams, "Invalid params: \"name\" must be a string");
  }
  const Tool* tool = registry_.find(name->get_ref<const std::string&>());
  if (tool == nullptr) throw RpcError(kInvalidParams, "Unknown tool: " + name->get_ref<const std::string&>());
  const auto version = session.protocol_version();
  const auto given = params.find("arguments");
  // Only the declared parameters are copied out of the arguments, never the whole value.
  static const Json kNoArguments;
  Json arguments;
  try {
    arguments = convert_arguments(*tool, given == params.end() ? kNoArguments : *given);
  } catch (const ArgumentError& error) {
    const std::string message = "Invalid arguments for tool " + tool->name + ": " + error.what();
    if (!at_least(version, kArgumentErrorsAsToolErrors)) throw RpcError(kInvalidParams, message);
    failure = message;
    return make_tool_error(message);
  }
  Json value;
  bool refused = false;  // thrown as a refusal; returned ones are recognised by their shape
  try {
    value = tool->handler(arguments, context);
  } catch (const ToolRefusal& refusal) {
    value = refusal.result();
    refused = true;
  } catch (const std::exception& error) {
    failure = error.what();
    return make_tool_error(*failure);
  } catch (...) {
    failure = "tool " + tool->name + " failed";
    return make_tool_error(*failure);
  }
  refused = refused || is_refusal(value);
  // A refusal thrown in another shape is told as the whole of it.
  if (refused) failure = is_refusal(value) ? refusal_reason(value) : to_wire(value);
  Json result = {{"content", Json::array({Json{{"type", "text"}, {"text", to_wire(value)}}})}};
  if (value.is_object() && at_least(version, kStructuredContentSince)) result["structuredContent"] = std::move(value);
  if (refused) result["isError"] = true;
  return result;
}

}  // namespace tovik::mcp
