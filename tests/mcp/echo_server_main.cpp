// A tiny MCP server over the tovik::mcp layer, for the conformance tests with a real client.
//   mcp_echo_server                      stdio
//   mcp_echo_server --http [--port N] [--max-body BYTES] [--auth]
// In HTTP mode the first line on stdout is "PORT <n>". --auth accepts bearer tokens
// "token-<name>" as the caller <name>. SIGTERM or SIGINT stops the HTTP server (exit 0).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tovik/auth/middleware.h"
#include "tovik/auth/principal.h"
#include "tovik/mcp/http_transport.h"
#include "tovik/mcp/server.h"
#include "tovik/mcp/stdio_transport.h"
#include "tovik/util/stop_signals.h"

namespace {

using tovik::mcp::Json;
using tovik::mcp::Param;
using tovik::mcp::ParamType;
using tovik::mcp::RequestContext;

// Runs of spaces, blank lines and no final line break: clients must get it byte for byte.
constexpr const char* kInstructions =
    "Echo server for tests.\n\nIt answers    with what it was given,\nand \"quotes\" stay.";

// Accepts "token-<name>" as the client <name>.
class PrefixVerifier : public tovik::auth::TokenVerifier {
 public:
  // The length test comes first and uses <=, so the bare prefix "token-" (6 characters) is turned
  // down too and no access token gets an empty client_id. For "token-alice" the result keeps the
  // whole string as token and "alice" as client_id, which whoami later reports as the caller.
  std::optional<tovik::auth::AccessToken> verify_token(std::string_view token) const override {
    constexpr std::string_view kPrefix = "token-";
    if (token.size() <= kPrefix.size() || token.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    return tovik::auth::AccessToken{.token = std::string(token), .client_id = std::string(token.substr(kPrefix.size()))};
  }
};

// What the sleep tool waits for.
std::mutex held_mutex;
std::condition_variable held_changed;
// Guarded by held_mutex. Only the release tool sets it and nothing sets it back, so a sleep that
// comes after a release returns at once; a test that needs a real wait again needs a new process.
bool release_held = false;

void register_tools(tovik::mcp::Server& server) {
  server.add_tool({.name = "echo",
                   .description = "Returns its text.",
                   .params = {{.name = "text", .type = ParamType::String, .description = "What to echo."}},
                   .handler = [](const Json& args, const RequestContext&) { return Json{{"text", args["text"]}}; }});
  // b may be left out: the handler reads it unchecked and relies on the declared default, so {"a":
  // 2} gives a sum of 2.
  server.add_tool({.name = "add",
                   .description = "Adds two integers.",
                   .params = {{.name = "a", .type = ParamType::Integer},
                              {.name = "b", .type = ParamType::Integer, .default_value = 0}},
                   .handler = [](const Json& args, const RequestContext&) {
                     return Json{{"sum", args["a"].get<std::int64_t>() + args["b"].get<std::int64_t>()}};
                   }});
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // returning void.
  server.add_tool({.name = "fail",
                   .description = "Always throws.",
                   .handler = [](const Json&, const RequestContext&) -> Json {
                     throw std::runtime_error("boom: this tool always fails");
                   }});
  server.add_tool({.name = "sleep",
                   .description = "Waits until release is called, or for ms milliseconds at most.",
                   .params = {{.name = "ms", .type = ParamType::Integer}},
                   .handler = [](const Json& args, const RequestContext&) {
                     std::unique_lock lock(held_mutex);
                     // The wait gives up held_mutex while it blocks, so release can take it. The
                     // predicate is tested before blocking and after each wakeup, so a spurious
                     // wakeup does not end the wait, and its last value is the result: true once
                     // released, false when ms ran out first.
                     const bool released = held_changed.wait_for(
                         lock, std::chrono::milliseconds(args["ms"].get<std::int64_t>()), [] { return release_held; });
                     return Json{{"released", released}};
                   }});
  server.add_tool({.name = "release",
                   .description = "Ends every waiting sleep call.",
                   .handler = [](const Json&, const RequestContext&) {
                     {
                       // The flag changes under the mutex so that a sleep between testing it and
                       // blocking cannot miss the notification. The inner scope ends before
                       // notify_all, so woken threads do not run straight into a lock still held
                       // here.
                       std::lock_guard lock(held_mutex);
                       release_held = true;
                     }
                     held_changed.notify_all();
                     return Json{{"released", true}};
                   }});
  server.add_tool({.name = "whoami",
                   .description = "Tells what the request context holds.",
                   .handler = [](const Json&, const RequestContext& context) {
                     // Both arms of each conditional that may be null are wrapped in Json to give
                     // them one type. A missing session or principal shows up as null, and
                     // caller_of is dereferenced only when there is a principal.
                     return Json{
                         {"transport", context.transport == tovik::mcp::TransportKind::Http ? "http" : "stdio"},
                         {"session_id", context.session_id ? Json(*context.session_id) : Json(nullptr)},
                         {"caller", context.principal ? Json(tovik::auth::caller_of(context)->client_id()) : Json(nullptr)}};
                   }});
  // The handler hands its arguments back untouched, so the reply shows what the server layer made
  // of them, defaults included. Unlike the other four, label declares no default, though it
  // accepts null.
  server.add_tool({.name = "types",
                   .description = "Returns its arguments as converted.",
                   .params = {{.name = "ratio", .type = ParamType::Number, .default_value = 0.5},
                              {.name = "flag", .type = ParamType::Boolean, .default_value = false},
                              {.name = "tags", .type = ParamType::Array, .nullable = true, .default_value = nullptr},
                              {.name = "options", .type = ParamType::Object, .nullable = true, .default_value = nullptr},
                              {.name = "label", .type = ParamType::String, .nullable = true}},
                   .handler = [](const Json& args, const RequestContext&) { return args; }});
}

int serve_http(const tovik::mcp::Server& server, int argc, char** argv) {
  tovik::mcp::HttpOptions options;
  // Port 0 lets the system pick a free port, unless --port overrides it.
  options.port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // ++i consumes the value, so in "--http --port 8080 --auth" the loop goes from --port straight
    // to --auth. A flag with no value after it is ignored, as are unknown arguments, and the last
    // of repeated flags wins.
    if (arg == "--port" && i + 1 < argc) options.port = std::atoi(argv[++i]);
    if (arg == "--max-body" && i + 1 < argc) options.max_body_bytes = std::strtoull(argv[++i], nullptr, 10);
    if (arg == "--auth") {
      options.authenticator = std::make_shared<tovik::auth::AuthMiddleware>(std::make_shared<PrefixVerifier>());
    }
  }
  // Signals are taken by one thread only, which stops the server.
  tovik::util::stop_signals::block();
  // Comes after block() because new threads inherit the signal mask of the thread that creates
  // them.
  tovik::mcp::HttpTransport transport(server, options);
  const int port = transport.bind();
  // Printed only after bind(), when the real port is known; std::endl flushes it, since a client
  // reading through a pipe waits for this line before it connects.
  std::cout << "PORT " << port << std::endl;
  // Declared after transport, so it is destroyed first and its callback never holds a dangling
  // reference. A signal that lands before serve() still counts: serve() returns at once after an
  // earlier stop().
  const tovik::util::stop_signals::Watcher stopper([&transport](int) { transport.stop(); });
  transport.serve();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a client that has gone away fails with an error instead of
  // killing the process.
  signal(SIGPIPE, SIG_IGN);
  tovik::mcp::Server server({.name = "echo-test", .version = "0.0.1", .instructions = kInstructions});
  register_tools(server);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--http") return serve_http(server, argc, argv);
  }
  // Must precede any use of the standard streams, which holds here as nothing has been printed
  // yet. From here on stdout carries protocol messages, so stray output would corrupt them.
  std::ios::sync_with_stdio(false);
  tovik::mcp::serve_stdio(server, STDIN_FILENO, std::cout);
  return 0;
}
