#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tovik/mcp/context.h"
#include "tovik/mcp/ordered_calls.h"
#include "tovik/mcp/server.h"
#include "tovik/mcp/session.h"

namespace tovik::mcp {

// What became of a message, for its transport to send in its own framing.
struct Delivery {
  enum class Kind {
    // `reply`, when there is one: none for notifications, responses and the requests the client
    // cancelled.
    Answered,
    // Turned away for want of room, in all or (`callers_share`) in its caller's share, on arrival or
    // while it waited, to make room for a caller holding less: nothing ran.
    Busy,
    // Its session ended before its calls could run: nothing ran.
    SessionEnded,
    // Its caller was refused as its turn came (Admit): nothing ran; the transport answers its refusal.
    Refused,
  };
  Kind kind = Kind::Answered;
  std::optional<Json> reply{};
  // The message held a request, which an error reply answers; else such a reply refuses the message.
  bool to_request = false;
  bool callers_share = false;
  // When the answer holds back: let go by the transport once the answer is written, not before.
  // Until then every call of the session that reaches the server is held back as well.
  std::shared_ptr<void> until_written{};
};
// Called exactly once per message taken, from the thread that took it or from a worker.
using Deliver = std::function<void(Delivery)>;
// Asked as a call's turn comes, before it acts: whether its caller is served still, filling in the
// context it acts in (the caller's grants as they are now); else why not ("HTTP 403").
using Admit = std::function<std::optional<std::string>(RequestContext& context)>;

// Owns the turn of each message a session receives, the same for every transport: the transport
// says when a message began to arrive (its place in the session's order) and hands over the message
// once read; this unit acts on its cancellations, answers at once what takes no turn, queues its tool
// calls in the session's order, runs each in its turn, and delivers the answer. A scope change that
// does not take effect as sent (it fails, its batch is refused whole, it is turned away for want of
// room, on arrival or while it waited, or it is cancelled before it ran) holds back, before its answer goes out, the calls of its
// session that had reached the server by then and were sent after it: they act on nothing and answer
// why (held_back.h). A scope change held back holds back the calls behind it in turn.
class CallTurns {
 public:
  // The input of a transport whose messages come one after the other in one stream of bytes (stdio):
  // bytes may reach the server a while before its reader takes their message, and a message whose
  // bytes reached it before an answer that holds back is held back too, once it takes its place.
  class ByteStream {
   public:
    virtual ~ByteStream() = default;
    // Held while bytes move from the stream to the reader, and while arrived() is asked.
    virtual std::mutex& mutex() = 0;
    // How many bytes of the stream have reached the server, read or not. Called with mutex() held.
    virtual std::uint64_t arrived() = 0;
  };
  // What a call does when the room its session's calls wait in is full.
  enum class Room { Wait, Refuse };

  // With a `stream`, the unit serves the one session that stream carries.
  CallTurns(const Server& server, OrderedCalls& calls, ByteStream* stream = nullptr);
  CallTurns(const CallTurns&) = delete;
  CallTurns& operator=(const CallTurns&) = delete;

  // A message of `session` begins to arrive: its place in the session's order, counted against
  // `holder`; null once the session has ended. `first_byte`: where it begins in the stream.
  std::unique_ptr<OrderedCalls::Place> arrive(Session& session, const std::string& holder,
                                              std::optional<std::uint64_t> first_byte = std::nullopt);
  // Answers `message` of `session`, which arrived at `place` (taken here when null). With Room::Wait
  // a call waits on this thread for room, with Room::Refuse it is delivered Busy. Never throws.
  void take(Json message, std::shared_ptr<Session> session, RequestContext context,
            std::unique_ptr<OrderedCalls::Place> place, const std::string& holder, Room room, Deliver deliver,
            Admit admit = {});

 private:
  // Why the calls behind a scope change are held back, and up to which place when not all of them.
  struct Hold {
    std::string why;
    std::optional<std::uint64_t> until{};
  };
  struct Answered {
    std::optional<Json> reply{};
    std::optional<Hold> hold{};
  };
  // Answers a queued message in its turn, saying whether a scope change of it did not take effect.
  Answered answer_in_turn(const Json& message, Session& session, const RequestContext& context,
                          const OrderedCalls::Turn& turn) const;
  // When `one` changes its session's scope and `handled` says it failed: the hold behind it.
  std::optional<Hold> behind(const Json& one, const Server::Handled& handled) const;
  // The answer of a message that must not act: each of its requests, but the cancelled ones, gets `why`.
  static std::optional<Json> held_back_reply(const Json& message, const std::string& why,
                                             const RequestIds& cancelled = {});
  // Holds back what was placed behind the scope change at `place` of `lane`: bounded, through
  // `hold_back_until`; else every call placed after it, and every call that reaches the server
  // until the answer is written, which the returned token, let go then, marks: with a stream, the
  // messages whose bytes had reached the server by then are held back as they take their places.
  std::shared_ptr<void> hold_back(const std::shared_ptr<CallLane>& lane, std::uint64_t place, const Hold& hold,
                                  const std::function<void(const std::string&, std::uint64_t)>& hold_back_until = {});

  const Server& server_;
  OrderedCalls& calls_;
  ByteStream* const stream_;
  // With a stream: how far it had reached the server when an answer held back, and why, oldest
  // first. A message beginning before such a point, placed since, is held back with its why.
  struct Reach {
    std::uint64_t bytes;
    std::string why;
  };
  std::deque<Reach> held_until_;
};

}  // namespace tovik::mcp
