#pragma once
// Error types shared across components that have no error type of their own.

#include <stdexcept>

namespace tovik::core {

// An operation a component declares but does not offer.
class NotImplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A value of the wrong kind for an operation (e.g. a filter operand that cannot be searched).
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace tovik::core
