#pragma once

#include <stdexcept>

namespace tovik::snapshot {

// A payload that cannot be read or applied: not gzip, cut short, a bad line,
// a refused archive member, a width that does not fit.
class PayloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation an operator asked for that cannot be done (rollback).
class SnapshotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tovik::snapshot
