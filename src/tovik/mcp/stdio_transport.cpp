#include "tovik/mcp/stdio_transport.h"

#include <istream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

#include "tovik/mcp/call_turn.h"
#include "tovik/mcp/ordered_calls.h"

namespace tovik::mcp {
namespace {

enum class LineStatus { Line, TooLong, End };

// Reads up to the next '\n' without ever holding more than `limit` bytes.
LineStatus read_line(std::streambuf& input, std::string& line, std::size_t limit) {
  line.clear();
  bool too_long = false;
  for (;;) {
    const auto c = input.sbumpc();
    if (c == std::char_traits<char>::eof()) {
      if (too_long) return LineStatus::TooLong;
      return line.empty() ? LineStatus::End : LineStatus::Line;
    }
    if (c == '\n') return too_long ? LineStatus::TooLong : LineStatus::Line;
    if (line.size() < limit) {
      line.push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
  }
}

bool is_blank(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

}  // namespace

void serve_stdio(const Server& server, std::istream& in, std::ostream& out, const StdioOptions& options) {
  Session session;
  const RequestContext context{.transport = TransportKind::Stdio, .session_serial = session.serial()};
  std::mutex out_mutex;
  const auto send = [&](const Json& message) {
    const std::string text = to_wire(message);
    std::lock_guard lock(out_mutex);
    out << text << '\n';
    out.flush();
  };
  // Declared after everything its calls use, so its destructor drains them first.
  OrderedCalls calls(options.workers, options.workers * 4);
  std::streambuf* input = in.rdbuf();
  if (input == nullptr) return;
  std::string line;
  for (;;) {
    const LineStatus status = read_line(*input, line, options.max_message_bytes);
    if (status == LineStatus::End) break;
    if (status == LineStatus::TooLong) {
      send(make_error(nullptr, kInvalidRequest,
                      "Invalid Request: message longer than " + std::to_string(options.max_message_bytes) + " bytes"));
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (is_blank(line)) continue;
    ParsedMessage parsed = parse_message(line);
    if (!parsed.message) {
      send(parsed.error_reply);
      continue;
    }
    Json message = std::move(*parsed.message);
    // Refused as a whole: none of it is acted on, its cancellations included.
    if (auto refused = server.batch_refusal(message, session)) {
      send(*refused);
      continue;
    }
    // A call not yet started when the client gives up on it never runs, and is not answered.
    for (const std::string& request : cancelled_requests(message)) calls.cancel(*session.calls(), request);
    // Everything but tool calls is quick and may change the session (initialize): answer it in
    // order, here. Tool calls and batches go to the workers in the order they came, each waiting
    // for the earlier calls its effect must follow; reading waits while too many calls wait.
    if (is_tool_call(message) || message.is_array()) {
      const CallEffect effect = server.effect_of(message);
      RequestIds requests = request_ids(message);
      calls.submit(session.calls(), effect, std::move(requests),
                   [&server, &session, &context, &send, message = std::move(message)](const OrderedCalls::Turn& turn) {
                     Server::Answer answer = answer_in_turn(server, message, session, context, turn);
                     // Last before the answer goes out: every call read until then was sent before it.
                     if (answer.failed_scope_change && turn.hold_back_later) {
                       turn.hold_back_later(*answer.failed_scope_change);
                     }
                     if (answer.reply) send(*answer.reply);
                   });
    } else if (auto reply = server.handle(message, session, context)) {
      send(*reply);
    }
  }
  calls.wait_idle();
}

}  // namespace tovik::mcp
