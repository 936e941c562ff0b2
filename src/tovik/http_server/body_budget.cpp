#include "tovik/http_server/body_budget.h"

#include <algorithm>

namespace tovik::http_server {

BodyBudget::BodyBudget(std::size_t limit, std::size_t share) : limit_(limit), share_(std::min(share, limit)) {}

std::shared_ptr<BodyBudget::Lease> BodyBudget::reserve(const std::string& holder, std::size_t bytes, Outcome& outcome) {
  {
    std::lock_guard lock(mutex_);
    const auto held = used_by_.find(holder);
    const std::size_t holder_used = held == used_by_.end() ? 0 : held->second;
    if (bytes > share_ || holder_used > share_ - bytes) {
      outcome = Outcome::OverShare;
      return nullptr;
    }
    if (used_ > limit_ - bytes) {
      outcome = Outcome::OverTotal;
      return nullptr;
    }
    used_ += bytes;
    used_by_[holder] = holder_used + bytes;
  }
  outcome = Outcome::Reserved;
  return std::make_shared<Lease>(*this, holder, bytes);
}

void BodyBudget::release(const std::string& holder, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  used_ -= bytes;
  const auto held = used_by_.find(holder);
  if (held == used_by_.end()) return;
  held->second -= bytes;
  if (held->second == 0) used_by_.erase(held);
}

}  // namespace tovik::http_server
