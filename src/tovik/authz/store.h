#pragma once
// What the grant map's users need of its storage. The table store is the real
// one; tests of the layers above may use another.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/authz/grant.h"

namespace tovik::authz {

// A row the table refuses to hold because a value or the whole row is too large; nothing was
// written.
class GrantRowTooLarge : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The values of one row as a writer passes them; lists stay comma text, unparsed.
struct GrantRow {
  std::string projects;
  std::string scope;
  std::string zones = "*";
  bool enabled = true;
  std::string updated_by{};
  std::string note{};
};

class GrantStore {
 public:
  virtual ~GrantStore() = default;
  // Every row of a known kind, in the service's order.
  virtual std::vector<Grant> load_all() const = 0;
  // The row of (kind, key); nullopt only when it does not exist. Any other
  // failure throws, so an absent row stays distinguishable from an outage.
  virtual std::optional<Grant> get(std::string_view kind, std::string_view key) const = 0;
  // Inserts the row or merges these values into it; other properties stay. Throws
  // GrantRowTooLarge when the table refuses a value as too large.
  virtual void put(std::string_view kind, std::string_view key, const GrantRow& row) const = 0;
  // Sets the row's enabled flag and writer, leaving its other values; false
  // when there is no such row (none is made).
  virtual bool set_enabled(std::string_view kind, std::string_view key, bool enabled,
                           const std::string& updated_by) const = 0;
  // Deletes the row; true when there was one. Deleting an absent row is no error.
  virtual bool remove(std::string_view kind, std::string_view key) const = 0;
};

}  // namespace tovik::authz
