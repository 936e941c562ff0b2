#include "tovik/mcp/call_turn.h"

#include <functional>
#include <utility>

#include "tovik/mcp/held_back.h"

namespace tovik::mcp {
namespace {

// A hold kept open while its token lives: whoever holds the last copy closes it by letting it go.
class Closing {
 public:
  explicit Closing(std::function<void()> close) : close_(std::move(close)) {}
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing() { close_(); }

 private:
  std::function<void()> close_;
};

}  // namespace

CallTurns::CallTurns(const Server& server, OrderedCalls& calls, ByteStream* stream)
    : server_(server), calls_(calls), stream_(stream) {}

std::unique_ptr<OrderedCalls::Place> CallTurns::arrive(Session& session, const std::string& holder,
                                                       std::optional<std::uint64_t> first_byte) {
  if (stream_ == nullptr) return calls_.take_place(session.calls(), holder);
  // With the stream's lock: a hold either finds this place taken, or this place finds the hold.
  std::lock_guard lock(stream_->mutex());
  auto place = calls_.take_place(session.calls(), holder);
  if (!place || !first_byte) return place;
  while (!held_until_.empty() && held_until_.front().bytes <= *first_byte) held_until_.pop_front();
  if (!held_until_.empty()) place->hold_back(held_until_.front().why);
  return place;
}

std::shared_ptr<void> CallTurns::hold_back(const std::shared_ptr<CallLane>& lane, std::uint64_t place, const Hold& hold,
                                           const std::function<void(const std::string&, std::uint64_t)>& hold_back_until) {
  if (hold.until) {
    hold_back_until(hold.why, *hold.until);
    return nullptr;
  }
  if (stream_ == nullptr) {
    const std::uint64_t open = lane->open_hold(place, hold.why);
    return std::make_shared<Closing>([lane, open] { lane->close_hold(open); });
  }
  std::lock_guard lock(stream_->mutex());
  const std::uint64_t open = lane->open_hold(place, hold.why);
  // Once written: what had reached the server by then was sent before the client could read it.
  return std::make_shared<Closing>([this, lane, open, why = hold.why] {
    std::lock_guard written(stream_->mutex());
    held_until_.push_back({.bytes = stream_->arrived(), .why = why});
    lane->close_hold(open);
  });
}

void CallTurns::take(Json message, std::shared_ptr<Session> session, RequestContext context,
                     std::unique_ptr<OrderedCalls::Place> place, const std::string& holder, Room room,
                     Deliver deliver, Admit admit) {
  const bool to_request = contains_request(message);
  // Refused whole: none of it is acted on, its cancellations included.
  if (auto refused = server_.batch_refusal(message, *session)) {
    std::shared_ptr<void> until_written;
    if (!place) place = arrive(*session, holder);
    if (place) {
      for (const Json& one : message) {
        if (server_.effect_of(one) != CallEffect::ScopeChange) continue;
        until_written = hold_back(session->calls(), place->number(), {.why = behind_failed(tool_of(one), *refused->failure)});
        break;
      }
    }
    return deliver({.reply = std::move(refused->reply), .to_request = to_request, .until_written = std::move(until_written)});
  }
  // A call not yet started when the client gives up on it never runs. What a batch holds before a
  // cancellation was sent for the scope it cancels: that cancellation counts from after the batch.
  bool request_before = false;
  for (const Json& one : message.is_array() ? message : Json::array({message})) {
    std::optional<std::uint64_t> at;
    if (place) at = place->number() + (request_before ? 1 : 0);
    for (const std::string& request : cancelled_requests(one)) calls_.cancel(*session->calls(), request, at);
    request_before = request_before || is_request(one);
  }
  // A scope change sent as a notification is never run, and nothing can tell its sender so: what
  // the sender placed behind it expects its scope, and is held back as behind one that failed.
  if (!to_request && server_.effect_of(message) == CallEffect::ScopeChange) {
    std::string tool;
    for (const Json& one : message.is_array() ? message : Json::array({message})) {
      if (server_.effect_of(one) != CallEffect::ScopeChange) continue;
      tool = tool_of(one);
      break;
    }
    if (!place) place = arrive(*session, holder);
    std::shared_ptr<void> until_written;
    if (place) until_written = hold_back(session->calls(), place->number(), {.why = behind_failed(tool, kToolNotified)});
    return deliver({.until_written = std::move(until_written)});
  }
  // Everything but tool calls is quick and may change the session (initialize): answered at once.
  if (!is_tool_call(message) && !(message.is_array() && to_request)) {
    return deliver({.reply = server_.handle(message, *session, context), .to_request = to_request});
  }
  if (!place) place = arrive(*session, holder);
  if (!place) return deliver({.kind = Delivery::Kind::SessionEnded});
  const CallEffect effect = server_.effect_of(message);
  RequestIds requests = request_ids(message);
  const std::uint64_t number = place->number();
  auto run = [this, message = std::move(message), session, context, deliver, to_request, number, effect,
              admit = std::move(admit)](const OrderedCalls::Turn& turn) {
    RequestContext now = context;
    // A call held back acts on nothing, whoever its caller is now.
    if (const std::optional<std::string> refused = admit && !turn.held_back ? admit(now) : std::nullopt) {
      // The calls sent behind a scope change expect its scope: without it they must not act.
      std::shared_ptr<void> until_written;
      if (effect == CallEffect::ScopeChange) {
        until_written = hold_back(session->calls(), number, {.why = behind_refused(*refused)}, turn.hold_back_until);
      }
      return deliver({.kind = Delivery::Kind::Refused, .until_written = std::move(until_written)});
    }
    Answered answered = answer_in_turn(message, *session, now, turn);
    // Before the answer goes out, and until it is written: every call that reached the server until
    // then was sent before it.
    std::shared_ptr<void> until_written;
    if (answered.hold) until_written = hold_back(session->calls(), number, *answered.hold, turn.hold_back_until);
    deliver({.reply = std::move(answered.reply), .to_request = to_request, .until_written = std::move(until_written)});
  };
  // The client that cancelled every request expects no answer; one turned away to make room for a
  // caller holding less is told its caller had the most. A scope change turned away holds back what
  // was sent behind it until its 503 is written.
  auto until_written = std::make_shared<std::shared_ptr<void>>();
  auto dropped = [deliver, until_written](DropReason reason) {
    switch (reason) {
      case DropReason::Cancelled: return deliver({});
      case DropReason::SessionEnded: return deliver({.kind = Delivery::Kind::SessionEnded});
      case DropReason::TurnedAway:
        return deliver({.kind = Delivery::Kind::Busy, .callers_share = true, .until_written = std::move(*until_written)});
    }
  };
  OrderedCalls::Outcome outcome{};
  if (room == Room::Wait) {
    outcome = calls_.submit(std::move(place), effect, std::move(requests), std::move(run), std::move(dropped));
  } else {
    // On arrival or, once queued, to make room for another caller's call.
    auto turned_away = [this, effect, requests, lane = session->calls(), until_written](std::uint64_t refused,
                                                                                     OrderedCalls::Outcome why) {
      if (effect != CallEffect::ScopeChange) return;
      *until_written =
          hold_back(lane, refused, {.why = behind_turned_away(requests, why == OrderedCalls::Outcome::OverShare)});
    };
    outcome = calls_.try_submit(std::move(place), effect, requests, std::move(run), std::move(dropped),
                                std::move(turned_away));
  }
  switch (outcome) {
    case OrderedCalls::Outcome::Accepted: return;
    case OrderedCalls::Outcome::Full:
      return deliver({.kind = Delivery::Kind::Busy, .until_written = std::move(*until_written)});
    case OrderedCalls::Outcome::OverShare:
      return deliver({.kind = Delivery::Kind::Busy, .callers_share = true, .until_written = std::move(*until_written)});
    case OrderedCalls::Outcome::Ended: return deliver({.kind = Delivery::Kind::SessionEnded});
  }
}

std::optional<CallTurns::Hold> CallTurns::behind(const Json& one, const Server::Handled& handled) const {
  if (!handled.failure || server_.effect_of(one) != CallEffect::ScopeChange) return std::nullopt;
  return Hold{.why = behind_failed(tool_of(one), *handled.failure)};
}

CallTurns::Answered CallTurns::answer_in_turn(const Json& message, Session& session, const RequestContext& context,
                                              const OrderedCalls::Turn& turn) const {
  if (turn.held_back) {
    // A scope change held back changes nothing either: what was sent after it expects its scope.
    std::optional<Hold> hold;
    if (server_.effect_of(message) == CallEffect::ScopeChange) hold = Hold{.why = *turn.held_back};
    return {.reply = held_back_reply(message, *turn.held_back, turn.cancelled), .hold = std::move(hold)};
  }
  if (!message.is_array()) {
    Server::Handled handled = server_.respond(message, session, context);
    std::optional<Hold> hold = behind(message, handled);
    return {.reply = std::move(handled.reply), .hold = std::move(hold)};
  }
  // What a batch holds after a scope change that did not take effect is held back as later calls are.
  Json replies = Json::array();
  std::optional<Hold> hold;
  for (const Json& element : message) {
    for (std::size_t i = 0; i < turn.cancelled.size(); ++i) {
      if (!is_request_in(element, {turn.cancelled[i]})) continue;
      // Given up on before it ran: what was sent after it, before the cancellation, expects its scope.
      if (!hold && server_.effect_of(element) == CallEffect::ScopeChange) {
        hold = Hold{.why = behind_cancelled(), .until = i < turn.cancelled_at.size() ? turn.cancelled_at[i] : std::nullopt};
      }
    }
    if (is_request_in(element, turn.cancelled)) continue;
    if (hold) {
      if (auto reply = held_back_reply(element, hold->why)) replies.push_back(std::move(*reply));
      // A scope change held back holds back all that was sent after it, the cancellation's bound aside.
      if (server_.effect_of(element) == CallEffect::ScopeChange) hold->until.reset();
      continue;
    }
    Server::Handled handled = server_.respond(element, session, context, true);
    hold = behind(element, handled);
    if (handled.reply) replies.push_back(std::move(*handled.reply));
  }
  if (replies.empty()) return {.hold = std::move(hold)};
  return {.reply = std::move(replies), .hold = std::move(hold)};
}

std::optional<Json> CallTurns::held_back_reply(const Json& message, const std::string& why, const RequestIds& cancelled) {
  // A request whose id cannot be answered gets no answer here either.
  const auto answerable = [](const Json& one) {
    return is_request(one) && (one["id"].is_string() || one["id"].is_number_integer());
  };
  Json replies = Json::array();
  for (const Json& one : message.is_array() ? message : Json::array({message})) {
    if (!answerable(one) || is_request_in(one, cancelled)) continue;
    replies.push_back(is_tool_call(one) ? make_result(one["id"], make_tool_error(why)) : make_error(one["id"], kNotRun, why));
  }
  if (replies.empty()) return std::nullopt;
  if (!message.is_array()) return std::move(replies.front());
  return replies;
}

}  // namespace tovik::mcp
