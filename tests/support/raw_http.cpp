/*
 * Speaks HTTP over a bare loopback TCP socket, so a test controls exactly which bytes go out and
 * when. RawConnection sets up the socket in its constructor and closes it in its destructor; its
 * reading methods append to one shared buffer, so text taken in by one call stays visible to the
 * next. raw_http drives a whole exchange on top of it: send, end the sending side, read to the
 * close, then split the buffer into status, headers and body.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "support/time_bounds.h"

namespace tovik::testing {
namespace {

// Changes A to Z alone, whatever the locale, so header names can be looked up in one spelling.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

}  // namespace

RawConnection::RawConnection(int port, const std::string& from) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Neither reading from nor writing to a server that has stopped taking part waits for ever.
  const auto bound = scaled(std::chrono::seconds(30));
  // The bound counts milliseconds, which timeval splits in two: 1500 becomes 1 s and 500000 µs.
  timeval timeout{static_cast<time_t>(bound.count() / 1000), static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // The port is still chosen at connect, as for an unbound socket, so ports in TIME_WAIT are reused.
  const int defer_port = 1;
  ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &defer_port, sizeof defer_port);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // The reason is copied before close, which may overwrite errno. The destructor does not run
    // for a constructor that throws, so the socket must be closed here.
    const std::string reason = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("bind " + from + ": " + reason);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("connect: " + reason);
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

bool RawConnection::send(const std::string& bytes) {
  // A send may take just part of the bytes, so the loop goes on from where the last one ended.
  // Empty input sends nothing and returns true.
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void RawConnection::end_sending() { ::shutdown(fd_, SHUT_WR); }

bool RawConnection::wait_closed() {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    // A reset counts as closed too: a server that closes with unread input may answer with one. A
    // timeout returns false.
    if (n < 0) return errno == ECONNRESET;
    received_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool RawConnection::wait_for(const std::string& text) {
  char buffer[16384];
  // Searches the whole buffer, so text that came earlier, or was split between two reads, is
  // found.
  while (received_.find(text) == std::string::npos) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::read_arrived() {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return;
    received_.append(buffer, static_cast<std::size_t>(n));
  }
}

RawHttpReply raw_http(int port, const std::string& request, const std::string& from) {
  RawConnection connection(port, from);
  // The server may answer and close before it has read everything; that is not an error here.
  connection.send(request);
  connection.end_sending();
  connection.wait_closed();
  const std::string& received = connection.received();
  const std::size_t head_end = received.find("\r\n\r\n");
  // Both checks come before the parsing below, which relies on a status line and a blank line
  // being there.
  if (received.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) {
    throw std::runtime_error("not an HTTP reply: " + received.substr(0, 80));
  }
  RawHttpReply reply;
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9.
  reply.status = std::stoi(received.substr(9, 3));
  std::size_t line_start = received.find("\r\n") + 2;
  // The last header ends at head_end itself. With no headers, line_start is already past head_end
  // and the loop is skipped.
  while (line_start < head_end) {
    const std::size_t line_end = received.find("\r\n", line_start);
    const std::string line = received.substr(line_start, line_end - line_start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      const std::size_t value = line.find_first_not_of(' ', colon + 1);
      // "Content-Length: 5" is stored as "content-length" with "5"; a repeated header keeps its
      // last value.
      reply.headers[lower(line.substr(0, colon))] = value == std::string::npos ? "" : line.substr(value);
    }
    line_start = line_end + 2;
  }
  reply.body = received.substr(head_end + 4);
  return reply;
}

}  // namespace tovik::testing
