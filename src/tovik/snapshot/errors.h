#pragma once

#include <stdexcept>
#include <string>
#include <utility>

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

// A write of a project refused before it changed anything in this home's
// store (a drop or a rename taken from another replica excepted): another
// writer held the project too long, blob storage could not be reached, the
// project was dropped or renamed elsewhere, or a zone it needs could not be
// brought in. The message is one line that says why and what to do.
class WriteRefused : public SnapshotError {
 public:
  using SnapshotError::SnapshotError;
};

// A write refused because another replica dropped or renamed its project (or
// dropped the environment written), which this home took too.
class ProjectChangedElsewhere : public WriteRefused {
 public:
  ProjectChangedElsewhere(const std::string& what, std::string new_slug)
      : WriteRefused(what), new_slug_(std::move(new_slug)) {}
  // The project's slug now; empty when it was dropped.
  const std::string& new_slug() const { return new_slug_; }

 private:
  std::string new_slug_;
};

}  // namespace tovik::snapshot
