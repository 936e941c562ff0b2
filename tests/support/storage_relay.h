#pragma once
// A relay on a free loopback port in front of the storage emulator, for tests
// that stop a client at a chosen request: it passes requests through one by
// one, numbering them, and a rule decides for each whether it reaches the
// service, is refused in the service's place (403), is answered as a busy
// service answers (503, nothing carried out), is carried out by the
// service with its answer lost on the way (the connection ends without one),
// passed on late (a slow link: the service answers with the blob as it is by
// then), carried out with its answer damaged on the way back, carried out with its answer
// trickled back (a link that all but stalls), or is held: never carried out nor answered, so the
// test can kill the client right there. A rule may also act on the service itself before it
// answers (another writer getting in first). It stands in front of the emulator's blob service, or
// its table service.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/azurite.h"

namespace tovik::testing {

class StorageRelay {
 public:
  // Damage: carried out, its answer's last byte changed on the way back (damaged in transit).
  // Overlong: carried out, its answer passed on without its length and followed by bytes that end
  // only when the client stops reading (or after kOverlongBytes).
  // Trickle: carried out, the head of its answer passed on at once and then its body one byte a
  // second, until the client goes or the relay stops.
  enum class Action { Relay, Refuse, Unavailable, LoseAnswer, Slow, Hold, Damage, Overlong, Trickle };
  enum class Service { Blob, Table };
  static constexpr std::uint64_t kOverlongBytes = std::uint64_t{256} << 20;
  struct Request {
    int number = 0;  // 1 for the first request since the rule was set
    std::string method;
    std::string target;  // path and query, as sent
    std::string lease_action{};  // of a lease call: "acquire", "renew", "release", "break"
    // A call of the lease API (acquire, renew, release), which writes no content.
    bool is_lease_call() const { return target.find("comp=lease") != std::string::npos; }
  };
  using Rule = std::function<Action(const Request&)>;

  // Relays to the emulator's blob service, or its table service.
  explicit StorageRelay(const Azurite& azurite, Service service = Service::Blob);
  ~StorageRelay();
  StorageRelay(const StorageRelay&) = delete;
  StorageRelay& operator=(const StorageRelay&) = delete;

  int port() const { return port_; }
  // The emulator's connection string with the relayed service's endpoint moved to this relay.
  const std::string& connection_string() const { return connection_string_; }

  // Applies `rule` from the next request on (numbered from 1); none relays everything.
  void set_rule(Rule rule);
  // How late a Slow request reaches the service (default one second).
  void set_slowness(std::chrono::milliseconds slowness);
  // Requests seen since the rule was last set.
  int requests() const;
  // Whether a request held under the rule set last is held now. One held under an earlier rule
  // (its client, killed, not gone yet) does not count: it is not the next case's.
  bool holding() const;
  // The requests held now.
  std::vector<Request> held() const;
  // Answers the relay began to trickle since it was made.
  int trickles() const { return trickles_; }
  // Blocks until a request is held under the rule set last (true), or wake() was called (false).
  bool wait_for_hold();
  // Blocks until no request is held (its client gone) or scaled(`bound`) passed; whether none is.
  bool wait_for_release(std::chrono::milliseconds bound);
  // The same for the requests held under the rule set last alone (as holding() counts them).
  bool wait_until_not_holding(std::chrono::milliseconds bound);
  void wake();
  // The most bytes past its own answer that one Overlong request's client took so far, give or
  // take the sockets' buffers.
  std::uint64_t most_overlong_taken() const { return most_overlong_taken_; }

 private:
  void serve();
  void handle(int client);
  void send_overlong(int client, const std::string& answer);
  void send_trickled(int client, const std::string& answer);

  int upstream_port_;
  std::string connection_string_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> most_overlong_taken_{0};
  mutable std::mutex mutex_;
  std::condition_variable held_;
  Rule rule_;
  std::chrono::milliseconds slowness_{1000};
  int seen_ = 0;
  int rule_number_ = 0;  // of the rule set last
  int rule_holds_ = 0;   // requests held under it now
  bool woken_ = false;
  std::vector<std::pair<int, Request>> holding_;  // client sockets of held requests
  std::atomic<int> trickles_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace tovik::testing
