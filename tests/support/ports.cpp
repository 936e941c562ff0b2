#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

namespace tovik::testing {

int closed_loopback_port() {
  // Bound, never listening, and kept open till the process ends: a connection to it is refused,
  // and no other process on the machine can take the port meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port: " + reason);
  }
  return ntohs(addr.sin_port);
}

namespace {

// A socket listening on a free port of 127.0.0.1, and that port. Throws std::runtime_error with the
// system's reason.
std::pair<int, int> listening_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen on a loopback port: " + reason);
  }
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace

// The kernel completes connections up to the backlog on its own; nothing ever takes them.
SilentPort::SilentPort() { std::tie(fd_, port_) = listening_socket(); }

SilentPort::~SilentPort() { ::close(fd_); }

std::string SilentPort::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

AnsweringPort::AnsweringPort(Answer answer) : answer_(std::move(answer)) {
  std::tie(fd_, port_) = listening_socket();
  acceptor_ = std::thread([this] { serve(); });
}

AnsweringPort::~AnsweringPort() {
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int client : clients_) ::shutdown(client, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
  for (const int client : clients_) ::close(client);
  ::close(fd_);
}

std::string AnsweringPort::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void AnsweringPort::serve() {
  while (!stopping_) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(client);
      break;
    }
    clients_.push_back(client);
    workers_.emplace_back([this, client] {
      answer_(client, stopping_);
      ::shutdown(client, SHUT_RDWR);
    });
  }
}

namespace {

// A request's head, read byte by byte; nullopt when the connection ended first. What the request
// carries after its head is never read.
std::optional<std::string> read_head(int client) {
  std::string head;
  char byte = 0;
  while (!head.ends_with("\r\n\r\n") && head.size() < 65536) {
    if (::recv(client, &byte, 1, 0) != 1) return std::nullopt;
    head += byte;
  }
  return head;
}

}  // namespace

FloodingPort::FloodingPort(bool announces_length)
    : port_([this, announces_length](int client, const std::atomic<bool>& stopping) {
        read_head(client);
        const std::string answer =
            std::string("HTTP/1.1 200 OK\r\n") +
            (announces_length ? "Content-Length: 1099511627776\r\n" : "Connection: close\r\n") +
            "Content-Type: application/json\r\nx-ms-blob-type: BlockBlob\r\nETag: \"0x1\"\r\n\r\n";
        const std::string zeros(1 << 16, '0');
        bool open = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
        for (std::uint64_t sent = 0; open && !stopping && sent < (std::uint64_t{4} << 30);) {
          const ssize_t n = ::send(client, zeros.data(), zeros.size(), MSG_NOSIGNAL);
          open = n > 0;
          if (open) {
            sent += static_cast<std::uint64_t>(n);
            for (auto most = most_taken_by_one_.load();
                 sent > most && !most_taken_by_one_.compare_exchange_weak(most, sent);) {
            }
          }
        }
      }) {}

SlowHeadsPort::SlowHeadsPort(bool writes_answered)
    : port_([this, writes_answered](int client, const std::atomic<bool>& stopping) {
        for (auto head = read_head(client); head && !stopping; head = read_head(client)) {
          ++requests_;
          if (writes_answered && head->starts_with("PUT ")) {
            // Its body (a container's or table's creation carries a small one, if any) is left unread.
            const std::string created = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(client, created.data(), created.size(), MSG_NOSIGNAL);
            return;
          }
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
          for (std::size_t sent = 0; sent < answer.size(); ++sent) {
            // A second between bytes, in steps short enough that a stop is seen at once.
            for (int step = 0; step < 20 && !stopping; ++step) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (stopping || ::send(client, answer.data() + sent, 1, MSG_NOSIGNAL) != 1) return;
          }
        }
      }) {}

std::optional<int> listening_loopback_port(pid_t pid) {
  // The process's sockets by inode, then the kernel's table of TCP sockets:
  // the row in state LISTEN (0A) on 127.0.0.1 whose inode is one of them.
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    if (!unreadable && target.starts_with("socket:[") && target.ends_with("]")) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  if (inodes.empty()) return std::nullopt;
  std::ifstream table(proc / "net" / "tcp");
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != "0A" || !local.starts_with("0100007F:") || !inodes.contains(inode)) continue;
    return std::stoi(local.substr(9), nullptr, 16);
  }
  return std::nullopt;
}

}  // namespace tovik::testing
