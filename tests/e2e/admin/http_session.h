#pragma once
// An MCP session of tovik-server over HTTP, held by one API key and kept open while the test does
// other things: each call is one request, answered before the next is sent.

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/admin/tool_answer.h"
#include "support/time_bounds.h"
#include "tovik/util/http.h"

namespace replicas_e2e {

class HttpSession {
 public:
  // Opens a session on the server at 127.0.0.1:`port` as the caller holding `key`; throws
  // std::runtime_error when it cannot.
  HttpSession(int port, std::string key) : url_("http://127.0.0.1:" + std::to_string(port) + "/mcp"), key_(std::move(key)) {
    using nlohmann::json;
    const auto opened = post(json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                                  {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()},
                                              {"clientInfo", {{"name", "tovik-e2e"}, {"version", "1"}}}}}});
    if (!opened || opened->status != 200) throw std::runtime_error("the HTTP session did not open");
    session_ = opened->header("mcp-session-id").value_or("");
    post(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  ~HttpSession() {
    tovik::util::http::Request end{.method = "DELETE", .url = url_, .headers = headers(), .timeout = std::chrono::seconds(30)};
    try {
      tovik::util::http::send(end);
    } catch (const std::exception&) {
      // A server gone already ended the session with it.
    }
  }
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // What a call of `tool` answered: the tool's structured result (or the JSON its text holds, or
  // its text as {"error": text} when that is no JSON); the JSON-RPC error, or {"http": status,
  // "error": body} when the exchange itself was refused; none when no answer came within the bound.
  std::optional<nlohmann::json> call(const std::string& tool, const nlohmann::json& arguments) {
    using nlohmann::json;
    const auto reply = post({{"jsonrpc", "2.0"}, {"id", ++calls_}, {"method", "tools/call"},
                             {"params", {{"name", tool}, {"arguments", arguments}}}});
    if (!reply) return std::nullopt;
    if (reply->status != 200) return json{{"http", reply->status}, {"error", reply->body}};
    const json answer = rpc_answer(*reply);
    if (!answer.is_object()) return json{{"error", "unreadable answer: " + reply->body}};
    if (!answer.contains("result")) return answer;
    return tool_answer(answer["result"]);
  }

 private:
  tovik::util::http::Headers headers() const {
    tovik::util::http::Headers out = {{"Authorization", "Bearer " + key_},
                                      {"Content-Type", "application/json"},
                                      {"Accept", "application/json, text/event-stream"}};
    if (!session_.empty()) out.emplace_back("Mcp-Session-Id", session_);
    return out;
  }
  std::optional<tovik::util::http::Response> post(const nlohmann::json& message) {
    tovik::util::http::Request request{.method = "POST", .url = url_, .headers = headers(), .body = message.dump(),
                                       .timeout = tovik::testing::scaled(std::chrono::minutes(3))};
    try {
      return tovik::util::http::send(request);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // A JSON-RPC answer, whether it came as JSON or as one server-sent event.
  static nlohmann::json rpc_answer(const tovik::util::http::Response& response) {
    std::string body = response.body;
    if (response.header("content-type").value_or("").starts_with("text/event-stream")) {
      const auto at = body.find("data: ");
      body = at == std::string::npos ? "" : body.substr(at + 6, body.find('\n', at) - at - 6);
    }
    return nlohmann::json::parse(body, nullptr, false);
  }

  std::string url_;
  std::string key_;
  std::string session_;
  int calls_ = 0;
};

}  // namespace replicas_e2e
