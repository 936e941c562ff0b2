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

bool cancelled_request(const Json& message, const RequestIds& cancelled) {
  if (cancelled.empty() || !is_request(message) || !valid_id(message["id"])) return false;
  return std::find(cancelled.begin(), cancelled.end(), id_text(message["id"])) != cancelled.end();
}

// Revisions are dates, so text order is time order. No revision yet counts as the newest.
bool at_least(const std::optional<std::string>& version, std::string_view since) {
  return !version || *version >= since;
}

// A result whose first key is "error" is a refusal in the tools' own shape, whichever road it took.
bool is_refusal(const Json& value) {
  return value.is_object() && !value.empty() && value.begin().key() == "error";
}

// What the calls sent behind a scope change that failed are told.
std::string not_run_behind(const std::string& tool, const std::string& error) {
  return "not run: " + tool + " failed: " + error +
         " (a scope change sent before this call; nothing was done)";
}

Json tool_error_result(const std::string& message) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

}  // namespace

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
  const auto effect_of_one = [this](const Json& one) {
    if (!is_tool_call(one)) return CallEffect::Read;
    const auto params = one.find("params");
    if (params == one.end() || !params->is_object()) return CallEffect::Read;
    const auto name = params->find("name");
    if (name == params->end() || !name->is_string()) return CallEffect::Read;
    const Tool* tool = registry_.find(name->get_ref<const std::string&>());
    return tool == nullptr ? CallEffect::Read : tool->effect;
  };
  if (!message.is_array()) return effect_of_one(message);
  CallEffect effect = CallEffect::Read;
  for (const Json& element : message) effect = stronger(effect, effect_of_one(element));
  return effect;
}

std::optional<Json> Server::batch_refusal(const Json& message, const Session& session) const {
  if (!message.is_array()) return std::nullopt;
  const auto version = session.protocol_version();
  if (!version || *version != kBatchVersion) {
    return make_error(nullptr, kInvalidRequest,
                      "Invalid Request: batches are not supported by protocol revision " +
                          version.value_or("(not initialized)"));
  }
  if (message.empty()) return make_error(nullptr, kInvalidRequest, "Invalid Request: empty batch");
  if (message.size() > kMaxBatchLength) {
    return make_error(nullptr, kInvalidRequest,
                      "Invalid Request: a batch holds at most " + std::to_string(kMaxBatchLength) + " messages");
  }
  return std::nullopt;
}

std::optional<Json> Server::held_back(const Json& message, const std::string& why, const RequestIds& cancelled) const {
  Json replies = Json::array();
  each_message(message, [&](const Json& one) {
    if (!is_request(one) || !valid_id(one["id"]) || cancelled_request(one, cancelled)) return;
    replies.push_back(is_tool_call(one) ? make_result(one["id"], tool_error_result(why))
                                        : make_error(one["id"], kInvalidRequest, why));
  });
  if (replies.empty()) return std::nullopt;
  if (!message.is_array()) return replies.front();
  return replies;
}

std::optional<std::string> Server::scope_change_failure(const Json& one, const std::optional<Json>& reply) const {
  if (!reply || !reply->is_object() || effect_of(one) != CallEffect::ScopeChange) return std::nullopt;
  const std::string tool = one["params"]["name"].get<std::string>();
  if (const auto error = reply->find("error"); error != reply->end()) {
    return not_run_behind(tool, error->is_object() ? error->value("message", std::string("error")) : "error");
  }
  const Json& result = reply->value("result", Json());
  if (!result.is_object() || !result.value("isError", false)) return std::nullopt;
  // A refusal's text is its object: its "error" says it best.
  const Json& content = result.value("content", Json::array());
  const bool has_text = content.is_array() && !content.empty() && content[0].is_object() &&
                        content[0].contains("text") && content[0]["text"].is_string();
  std::string text = has_text ? content[0]["text"].get<std::string>() : "error";
  if (const auto refusal = parse_bounded(text); refusal && refusal->is_object() && refusal->contains("error") &&
                                                (*refusal)["error"].is_string()) {
    text = (*refusal)["error"].get<std::string>();
  }
  return not_run_behind(tool, text);
}

std::optional<std::string> Server::refused_scope_change(const Json& message, const Json& refusal) const {
  std::optional<std::string> failure;
  each_message(message, [&](const Json& one) {
    if (!failure && effect_of(one) == CallEffect::ScopeChange) {
      const Json& error = refusal.value("error", Json());
      failure = not_run_behind(one["params"]["name"].get<std::string>(),
                               error.is_object() ? error.value("message", std::string("refused")) : "refused");
    }
  });
  return failure;
}

std::optional<Json> Server::handle(const Json& message, Session& session, const RequestContext& context,
                                   const RequestIds& cancelled) const {
  return answer(message, session, context, cancelled).reply;
}

Server::Answer Server::answer(const Json& message, Session& session, const RequestContext& context,
                              const RequestIds& cancelled) const {
  if (!message.is_array()) {
    if (cancelled_request(message, cancelled)) return {};
    std::optional<Json> reply = handle_one(message, session, context, false);
    std::optional<std::string> failure = scope_change_failure(message, reply);
    return {.reply = std::move(reply), .failed_scope_change = std::move(failure)};
  }
  if (auto refused = batch_refusal(message, session)) {
    std::optional<std::string> failure = refused_scope_change(message, *refused);
    return {.reply = std::move(refused), .failed_scope_change = std::move(failure)};
  }
  Json replies = Json::array();
  // A scope change that fails holds back what the batch holds after it, as it holds back later
  // calls. Each element's own answer tells, whatever its id.
  std::optional<std::string> failure;
  for (const Json& element : message) {
    if (cancelled_request(element, cancelled)) continue;
    std::optional<Json> reply = failure ? held_back(element, *failure) : handle_one(element, session, context, true);
    if (!failure) failure = scope_change_failure(element, reply);
    if (reply) replies.push_back(std::move(*reply));
  }
  if (replies.empty()) return {.failed_scope_change = std::move(failure)};
  return {.reply = std::move(replies), .failed_scope_change = std::move(failure)};
}

std::optional<Json> Server::handle_one(const Json& message, Session& session, const RequestContext& context,
                                       bool in_batch) const {
  if (!message.is_object()) return make_error(nullptr, kInvalidRequest, "Invalid Request: not a JSON-RPC object");
  const auto method = message.find("method");
  // A response (to a request we never send, or an error about our reply): never answered, so
  // that two peers cannot bounce errors back and forth.
  if (method == message.end() && (message.contains("result") || message.contains("error"))) return std::nullopt;
  const auto id = message.find("id");
  const bool notification = id == message.end();
  if (!notification && !valid_id(*id)) {
    return make_error(nullptr, kInvalidRequest, "Invalid Request: \"id\" must be a string or an integer");
  }
  if (!notification && id_too_long(*id)) {
    return make_error(nullptr, kInvalidRequest,
                      "Invalid Request: \"id\" is longer than " + std::to_string(kMaxRequestIdBytes) + " bytes");
  }
  // Errors about a request echo its id when it is readable, so the client can match them.
  const Json reply_id = notification ? Json(nullptr) : *id;
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    return make_error(reply_id, kInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
  }
  if (method == message.end()) return make_error(reply_id, kInvalidRequest, "Invalid Request: no \"method\"");
  if (!method->is_string()) return make_error(reply_id, kInvalidRequest, "Invalid Request: \"method\" must be a string");
  const auto params = message.find("params");
  if (params != message.end() && !params->is_object()) {
    if (notification) return std::nullopt;
    return make_error(reply_id, kInvalidParams, "Invalid params: \"params\" must be an object");
  }
  // Notifications need no answer. The transports act on cancellations as they arrive: a call
  // already running when its cancellation comes runs to its end.
  if (notification) return std::nullopt;
  const Json no_params = Json::object();
  try {
    return make_result(reply_id, dispatch(method->get_ref<const std::string&>(),
                                          params == message.end() ? no_params : *params, session, context,
                                          in_batch));
  } catch (const RpcError& error) {
    return make_error(reply_id, error.code(), error.what());
  } catch (const std::exception& error) {
    return make_error(reply_id, kInternalError, std::string("Internal error: ") + error.what());
  } catch (...) {
    return make_error(reply_id, kInternalError, "Internal error");
  }
}

Json Server::dispatch(const std::string& method, const Json& params, Session& session,
                      const RequestContext& context, bool in_batch) const {
  if (method == "initialize") return initialize(params, session, in_batch);
  if (method == "ping") return Json::object();
  if (method == "tools/list") return registry_.listing_result();
  if (method == "tools/call") return call_tool(params, session, context);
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

Json Server::call_tool(const Json& params, const Session& session, const RequestContext& context) const {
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
    if (at_least(version, kArgumentErrorsAsToolErrors)) return tool_error_result(message);
    throw RpcError(kInvalidParams, message);
  }
  Json value;
  bool refused = false;  // thrown as a refusal; returned ones are recognised by their shape
  try {
    value = tool->handler(arguments, context);
  } catch (const ToolRefusal& refusal) {
    value = refusal.result();
    refused = true;
  } catch (const std::exception& error) {
    return tool_error_result(error.what());
  } catch (...) {
    return tool_error_result("tool " + tool->name + " failed");
  }
  refused = refused || is_refusal(value);
  Json result = {{"content", Json::array({Json{{"type", "text"}, {"text", to_wire(value)}}})}};
  if (value.is_object() && at_least(version, kStructuredContentSince)) result["structuredContent"] = std::move(value);
  if (refused) result["isError"] = true;
  return result;
}

}  // namespace tovik::mcp
