#pragma once

#include <map>
#include <string>

namespace tovik::testing {

struct RawHttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Sends `request` byte for byte to 127.0.0.1:`port` and reads the reply until the server closes
// the connection, so tests can send what no well-behaved client would. The request should say
// "Connection: close". Throws std::runtime_error on a socket error or an unreadable reply.
RawHttpReply raw_http(int port, const std::string& request);

}  // namespace tovik::testing
