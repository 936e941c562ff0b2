/*
 * Stands in for the grant table by keeping two maps under the same (kind, key) pair: parsed
 * grants, which the lookups return, and raw rows, which tests inspect. Writes through put,
 * set_enabled and remove touch both maps under one mutex. Setting failing makes the GrantStore
 * overrides throw before they lock or change a map, while add still works for seeding.
 */
#pragma once
// An in-memory grant store whose failures and load count tests control.

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include "tovik/authz/store.h"

namespace tovik::authz::testing {

class FakeGrantStore final : public GrantStore {
 public:
  std::vector<Grant> load_all() const override {
    // Counted before the failure check, so a load that throws is counted too.
    ++loads;
    if (failing) throw std::runtime_error("table unreachable");
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Grant> out;
    for (const auto& [id, grant] : rows_) out.push_back(grant);
    return out;
  }
  std::optional<Grant> get(std::string_view kind, std::string_view key) const override {
    if (failing) throw std::runtime_error("table unreachable");
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = rows_.find({std::string(kind), std::string(key)});
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  void put(std::string_view kind, std::string_view key, const GrantRow& row) const override {
    if (failing) throw std::runtime_error("table unreachable");
    std::lock_guard<std::mutex> guard(lock_);
    // A second put for the same key replaces the grant. Projects "a, b" become the set {a, b}
    // here, while rows keeps the text as given.
    rows_[{std::string(kind), std::string(key)}] =
        Grant{.kind = std::string(kind), .key = std::string(key), .projects = detail::csv(row.projects),
              .scope = row.scope, .zones = detail::csv(row.zones), .enabled = row.enabled};
    rows[{std::string(kind), std::string(key)}] = row;
  }
  bool set_enabled(std::string_view kind, std::string_view key, bool enabled,
                   const std::string& updated_by) const override {
    if (failing) throw std::runtime_error("table unreachable");
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = rows_.find({std::string(kind), std::string(key)});
    if (it == rows_.end()) return false;
    it->second.enabled = enabled;
    // A grant seeded through add has no raw row, so this lookup creates one in which only enabled
    // and updated_by are filled in.
    auto& row = rows[{std::string(kind), std::string(key)}];
    row.enabled = enabled;
    row.updated_by = updated_by;
    return true;
  }
  bool remove(std::string_view kind, std::string_view key) const override {
    if (failing) throw std::runtime_error("table unreachable");
    std::lock_guard<std::mutex> guard(lock_);
    rows.erase({std::string(kind), std::string(key)});
    return rows_.erase({std::string(kind), std::string(key)}) > 0;
  }
  void add(Grant grant) {
    std::lock_guard<std::mutex> guard(lock_);
    // The move happens inside the assignment, after the key has been copied from grant.
    rows_[{grant.kind, grant.key}] = std::move(grant);
  }

  mutable std::atomic<int> loads{0};
  std::atomic<bool> failing{false};
  // The rows as last written, with their raw text.
  mutable std::map<std::pair<std::string, std::string>, GrantRow> rows;

 private:
  mutable std::mutex lock_;
  mutable std::map<std::pair<std::string, std::string>, Grant> rows_;
};

}  // namespace tovik::authz::testing
