#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
  ::close(fd);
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

FloodingPort::FloodingPort() {
  std::tie(fd_, port_) = listening_socket();
  acceptor_ = std::thread([this] { serve(); });
}

FloodingPort::~FloodingPort() {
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

std::string FloodingPort::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FloodingPort::serve() {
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
      // The request's head, then the flood; what the request carries after its head is never read.
      std::string head;
      char byte = 0;
      while (!head.ends_with("\r\n\r\n") && head.size() < 65536 && ::recv(client, &byte, 1, 0) == 1) head += byte;
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\nContent-Type: application/json\r\n"
          "x-ms-blob-type: BlockBlob\r\nETag: \"0x1\"\r\n\r\n";
      const std::string zeros(1 << 16, '0');
      bool open = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
      for (std::uint64_t sent = 0; open && !stopping_ && sent < (std::uint64_t{4} << 30);) {
        const ssize_t n = ::send(client, zeros.data(), zeros.size(), MSG_NOSIGNAL);
        open = n > 0;
        if (open) {
          sent += static_cast<std::uint64_t>(n);
          for (auto most = most_taken_by_one_.load(); sent > most && !most_taken_by_one_.compare_exchange_weak(most, sent);) {
          }
        }
      }
      ::shutdown(client, SHUT_RDWR);
    });
  }
}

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
