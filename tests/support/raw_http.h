#pragma once

#include <map>
#include <string>

namespace tovik::testing {

struct RawHttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// A loopback connection that sends what it is told when it is told, for tests of slow clients.
class RawConnection {
 public:
  // Connects from the loopback address `from` (any of 127.0.0.0/8), so tests can be several
  // clients. Throws std::runtime_error when it cannot connect.
  explicit RawConnection(int port, const std::string& from = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all of `bytes`; false when the server has closed the connection, or took nothing for 30 s.
  bool send(const std::string& bytes);
  // Tells the server that nothing more comes.
  void end_sending();
  // Reads until the server closes the connection: true then, false after 30 s without an end.
  bool wait_closed();
  // Reads until `text` has arrived: true then; false when the connection closes first, or after
  // 30 s without news.
  bool wait_for(const std::string& text);
  // Reads what has arrived, without waiting for more.
  void read_arrived();
  // Everything read so far.
  const std::string& received() const { return received_; }

 private:
  int fd_;
  std::string received_;
};

// Sends `request` byte for byte to 127.0.0.1:`port`, ends its side of the connection and reads the
// reply until the server closes it, so tests can send what no well-behaved client would. The
// request should say "Connection: close". Throws std::runtime_error on a socket error or an unreadable reply.
RawHttpReply raw_http(int port, const std::string& request, const std::string& from = "127.0.0.1");

}  // namespace tovik::testing
