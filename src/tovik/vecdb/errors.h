#pragma once
// Errors of the embedded vector database. Every one is a VectorDbError, so a
// caller that does not care which failure happened catches that one type.

#include <stdexcept>
#include <string>

namespace tovik::vecdb {

// A failure of the database: SQLite's own, a corrupt row, a refused argument.
class VectorDbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The named table does not exist (never created, or dropped meanwhile).
class TableNotFound : public VectorDbError {
 public:
  using VectorDbError::VectorDbError;
};

// create_table was asked for a name that is already taken.
class TableExists : public VectorDbError {
 public:
  using VectorDbError::VectorDbError;
};

// A vector (row or query) whose length differs from the table's fixed width.
class WidthMismatch : public VectorDbError {
 public:
  using VectorDbError::VectorDbError;
};

// A full-text or hybrid query on a table whose full-text index was never
// built. Its message contains "INVERTED index", the text callers key on.
class FtsIndexMissing : public VectorDbError {
 public:
  using VectorDbError::VectorDbError;
};

}  // namespace tovik::vecdb
