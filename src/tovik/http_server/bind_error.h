#pragma once

#include <stdexcept>

namespace tovik::http_server {

// A listening socket cannot be bound: the address is in use or not available here.
class BindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tovik::http_server
