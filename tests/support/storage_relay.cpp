/*
 * Stands between a client and the storage emulator as an HTTP relay on a loopback port of its own,
 * and lets a test decide what becomes of each request. An acceptor thread hands connections to
 * worker threads; a worker reads one request, asks the current rule for an action, then relays,
 * delays, alters, refuses or holds it. The rule, the request count and the held requests are
 * shared under one mutex, and the waiting methods sleep on a condition variable that workers
 * notify when a hold begins or ends.
 */
#include "support/storage_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "support/time_bounds.h"
#include "tovik/util/text.h"

namespace tovik::testing {
namespace {

// Refused as a store whose identity lost its write access would refuse: not a
// conflict with another writer (412), nor worth trying again.
constexpr const char* kRefusal =
    "HTTP/1.1 403 This request is not authorized to perform this operation using this permission.\r\n"
    "x-ms-error-code: AuthorizationPermissionMismatch\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The service too busy to take the request: nothing of it is carried out.
constexpr const char* kUnavailable =
    "HTTP/1.1 503 The server is busy.\r\n"
    "x-ms-error-code: ServerBusy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Gives a listening or a connected socket, which the caller must close. Port 0 with listen lets
// the system pick a free port. Close-on-exec keeps programs started by the test from inheriting
// the descriptor, which would hold the connection open after the relay closed it.
int loopback_socket(int port, bool listen) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("relay: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = listen ? ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                               ::listen(fd, 64) == 0
                         : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!ok) {
    ::close(fd);
    throw std::runtime_error("relay: cannot reach 127.0.0.1:" + std::to_string(port));
  }
  return fd;
}

// Stops quietly when the peer is gone; MSG_NOSIGNAL turns what would be a SIGPIPE into an error
// return.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads from `fd` into `buffer` until it holds `size` bytes or the peer stops; false then.
bool fill(int fd, std::string& buffer, std::size_t size) {
  char chunk[65536];
  while (buffer.size() < size) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_to_end(int fd) {
  std::string out;
  // A size that cannot be reached makes fill read until the peer closes, so its false result is
  // the expected end.
  fill(fd, out, std::string::npos);
  return out;
}

}  // namespace

StorageRelay::StorageRelay(const Azurite& azurite, Service service)
    : upstream_port_(service == Service::Blob ? azurite.blob_port() : azurite.table_port()) {
  listener_ = loopback_socket(0, /*listen=*/true);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
  // The system chose the port at bind, so it is read back before the connection string can name
  // it.
  port_ = ntohs(bound.sin_port);
  connection_string_ = azurite.connection_string();
  const std::string endpoint = service == Service::Blob ? azurite.blob_endpoint() : azurite.table_endpoint();
  // Swaps just the chosen service's endpoint for the relay's, so requests to the other service
  // still go straight to the emulator.
  connection_string_.replace(connection_string_.find(endpoint), endpoint.size(),
                             "http://127.0.0.1:" + std::to_string(port_) + "/" + azurite.account());
  // Started last, once the listener and the ports that workers use are set.
  acceptor_ = std::thread([this] { serve(); });
}

// The order matters: the flag is set before the shutdown that wakes accept4, and the acceptor is
// joined before workers_ is walked, since that thread adds to it.
StorageRelay::~StorageRelay() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mutex_);
    // Shut down but not closed: this ends the read a held worker is blocked in, and the worker
    // closes the descriptor itself.
    for (const auto& [client, request] : holding_) ::shutdown(client, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
}

void StorageRelay::set_rule(Rule rule) {
  std::lock_guard lock(mutex_);
  rule_ = std::move(rule);
  // Numbering restarts, so the first request under the new rule is number 1. Requests held under
  // an earlier rule stay in holding_ but no longer count as this rule's holds.
  seen_ = 0;
  ++rule_number_;
  rule_holds_ = 0;
  woken_ = false;
}

void StorageRelay::set_slowness(std::chrono::milliseconds slowness) {
  std::lock_guard lock(mutex_);
  slowness_ = slowness;
}

int StorageRelay::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool StorageRelay::holding() const {
  std::lock_guard lock(mutex_);
  return rule_holds_ > 0;
}

std::vector<StorageRelay::Request> StorageRelay::held() const {
  std::lock_guard lock(mutex_);
  std::vector<Request> requests;
  for (const auto& [client, request] : holding_) requests.push_back(request);
  return requests;
}

bool StorageRelay::wait_for_hold() {
  std::unique_lock lock(mutex_);
  // Has no time limit of its own: it ends with a hold or with wake(). A wake() made before the
  // wait still counts, as the flag stays set until the next set_rule.
  held_.wait(lock, [this] { return rule_holds_ > 0 || woken_; });
  return rule_holds_ > 0;
}

bool StorageRelay::wait_for_release(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // Waits for held requests of earlier rules as well, unlike wait_until_not_holding, which looks
  // at the current rule's alone.
  return held_.wait_for(lock, scaled(bound), [this] { return holding_.empty(); });
}

bool StorageRelay::wait_until_not_holding(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return held_.wait_for(lock, scaled(bound), [this] { return rule_holds_ == 0; });
}

void StorageRelay::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  held_.notify_all();
}

void StorageRelay::serve() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept goes back to the loop condition, which is how the shutdown in the destructor
    // ends this thread.
    if (client < 0) continue;
    if (stopping_) {
      ::close(client);
      break;
    }
    workers_.emplace_back([this, client] {
      handle(client);
      ::close(client);
    });
  }
}

// One request per connection: its head and body, then the decision, then the
// service's whole answer (the service closes, as the rewritten head asks).
void StorageRelay::handle(int client) {
  std::string data;
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // Asks for one byte more than is there, so each pass takes whatever comes next. Body bytes
    // that arrive with the head stay in data.
    if (!fill(client, data, data.size() + 1)) return;
  }
  const std::string head = data.substr(0, head_end);
  std::string forwarded;
  std::size_t body_size = 0;
  Request request;
  for (const auto line : util::text::split(head, "\r\n")) {
    if (request.method.empty()) {
      const auto parts = util::text::split(line, " ");
      if (parts.size() < 2) return;
      request.method = parts[0];
      request.target = parts[1];
      forwarded += std::string(line) + "\r\n";
      continue;
    }
    const std::string name = util::text::ascii_lower(std::string(line.substr(0, line.find(':'))));
    // Dropped here and replaced by "Connection: close" below; without that the service could keep
    // the connection open and read_to_end would not return.
    if (name == "connection") continue;
    if (name == "content-length") body_size = std::stoull(std::string(line.substr(line.find(':') + 1)));
    if (name == "x-ms-lease-action") {
      request.lease_action = std::string(util::text::strip(line.substr(line.find(':') + 1)));
    }
    forwarded += std::string(line) + "\r\n";
  }
  forwarded += "Connection: close\r\n\r\n";
  // Counts from the start of data: a head of 120 bytes and a body of 10 need 120 + 4 + 10 = 134. A
  // client that stops earlier gets no answer and is not counted as a request.
  if (!fill(client, data, head_end + 4 + body_size)) return;
  const std::string body = data.substr(head_end + 4, body_size);

  Action action = Action::Relay;
  std::chrono::milliseconds slowness{};
  int rule_number = 0;
  {
    // Numbering, decision and hold are one step under the lock, so rules see requests in number
    // order and set_rule cannot fall between them. Slowness is copied out so that the sleep
    // happens without the lock.
    std::lock_guard lock(mutex_);
    request.number = ++seen_;
    if (rule_) action = rule_(request);
    slowness = slowness_;
    rule_number = rule_number_;
    if (action == Action::Hold) {
      holding_.emplace_back(client, request);
      ++rule_holds_;
    }
  }
  if (action == Action::Hold) {
    held_.notify_all();
    // Until the client is gone (killed), or the relay stops.
    std::string ignored;
    fill(client, ignored, std::string::npos);
    {
      std::lock_guard lock(mutex_);
      // The descriptor identifies the entry, as it stays open, and so is not reused, until this
      // method returns.
      holding_.erase(std::find_if(holding_.begin(), holding_.end(),
                                  [client](const auto& held) { return held.first == client; }));
      // If set_rule ran meanwhile, the count was reset to 0 and this hold is no longer part of it;
      // lowering it would make it wrong for the new rule.
      if (rule_number == rule_number_) --rule_holds_;
    }
    held_.notify_all();
    return;
  }
  if (action == Action::Refuse || action == Action::Unavailable) {
    send_all(client, action == Action::Refuse ? kRefusal : kUnavailable);
    return;
  }
  if (action == Action::Slow) std::this_thread::sleep_for(slowness);
  const int upstream = loopback_socket(upstream_port_, /*listen=*/false);
  send_all(upstream, forwarded);
  send_all(upstream, body);
  // Read whole before anything is delivered, so the actions below act on a request the service has
  // already dealt with.
  const std::string answer = read_to_end(upstream);
  ::close(upstream);
  // A lost answer is no answer at all: the connection ends without one.
  if (action == Action::LoseAnswer) return;
  std::string delivered = answer;
  // Flips bits in the last body byte and keeps the length, so 'a' (0x61) arrives as '4' (0x34). An
  // answer without a body is left as it is, since its last byte belongs to the head.
  if (action == Action::Damage && delivered.size() > delivered.find("\r\n\r\n") + 4) delivered.back() ^= 0x55;
  if (action == Action::Overlong) {
    send_overlong(client, delivered);
    return;
  }
  if (action == Action::Trickle) {
    send_trickled(client, delivered);
    return;
  }
  send_all(client, delivered);
}

// Sends the head at once and the body one byte a second, so a 10-byte body takes about 10 seconds
// while the connection never falls silent for long.
void StorageRelay::send_trickled(int client, const std::string& answer) {
  ++trickles_;
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return;
  send_all(client, answer.substr(0, head_end + 4));
  for (std::size_t at = head_end + 4; at < answer.size() && !stopping_; ++at) {
    if (::send(client, answer.data() + at, 1, MSG_NOSIGNAL) <= 0) return;
    // A second between bytes, looking at the relay's own end ten times in it.
    for (int tenth = 0; tenth < 10 && !stopping_; ++tenth) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void StorageRelay::send_overlong(int client, const std::string& answer) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  const std::string lines = answer.substr(0, head_end);
  std::string head;
  for (const auto line : util::text::split(lines, "\r\n")) {
    const std::string name = util::text::ascii_lower(std::string(line.substr(0, line.find(':'))));
    // Without a length the body runs until the connection closes, so the client cannot tell from
    // the head that the filler does not belong to it.
    if (name != "content-length") head += std::string(line) + "\r\n";
  }
  send_all(client, head + "\r\n" + answer.substr(head_end + 4));
  const std::string filler(64 * 1024, 'x');
  std::uint64_t taken = 0;
  while (taken < kOverlongBytes && !stopping_) {
    // Counts what the socket accepted, which can include bytes still buffered and not yet read by
    // the client.
    const ssize_t n = ::send(client, filler.data(), filler.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    taken += static_cast<std::uint64_t>(n);
    std::uint64_t most = most_overlong_taken_.load();
    // Keeps the largest count across connections without the mutex. A failed exchange reloads
    // most, and the loop ends once another worker's count is at least as large.
    while (taken > most && !most_overlong_taken_.compare_exchange_weak(most, taken)) {
    }
  }
}

}  // namespace tovik::testing
