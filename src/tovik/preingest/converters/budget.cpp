/*
 * Keeps the conversion of one file within its limits on time, inflated bytes and Markdown size.
 * The deadline is fixed when the budget is constructed, and the work draws on that one budget
 * until a limit is passed and BudgetExceeded ends it.
 */
#include "tovik/preingest/converters/budget.h"

#include <cstdio>
#include <optional>

#include "tovik/util/env.h"
#include "tovik/util/text.h"

namespace tovik::preingest::converters {
namespace {

using Clock = std::chrono::steady_clock;

// Unset, unparsable, zero and negative values all give nothing, so the built-in limit stays.
std::optional<long long> positive_env(std::string_view name) {
  if (const auto value = util::env::get(name)) {
    const auto number = util::text::parse_int(*value);
    if (number && *number > 0) return *number;
  }
  return std::nullopt;
}

std::string seconds_text(std::chrono::milliseconds time) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(time.count()) / 1000.0);
  return buf;
}

}  // namespace

Limits default_limits() {
  Limits limits;
  if (const auto seconds = positive_env("TOVIK_CONVERT_TIMEOUT")) limits.time = std::chrono::seconds(*seconds);
  // The shift turns MiB into bytes: 512 becomes 536870912.
  if (const auto mib = positive_env("TOVIK_CONVERT_MEMORY_MB")) limits.child_memory_bytes = static_cast<std::size_t>(*mib) << 20;
  return limits;
}

FileBudget::FileBudget(const Limits& limits, const std::atomic<bool>* stop)
    : limits_(limits), deadline_(Clock::now() + limits.time), stop_(stop) {}

std::chrono::milliseconds FileBudget::time_left() const {
  if (stopped()) throw BudgetExceeded("conversion interrupted");
  // Rounded up, so a remaining 0.3 ms is returned as 1 ms and not mistaken for a spent budget.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
  if (left.count() <= 0) throw BudgetExceeded(time_spent_message("conversion"));
  return left;
}

std::string FileBudget::time_spent_message(std::string_view what) const {
  return std::string(what) + " went past the file's time budget of " + seconds_text(limits_.time);
}

void FileBudget::count_inflated(std::size_t bytes) {
  inflated_ += bytes;
  if (inflated_ > limits_.max_inflated_bytes) {
    throw BudgetExceeded("archives inflate to more than " + std::to_string(limits_.max_inflated_bytes >> 20) +
                         " MiB in all");
  }
}

void Markdown::append(std::string_view text) {
  // Subtracting from the cap avoids the overflow that adding the two sizes could cause.
  if (text.size() > budget_.limits().max_markdown_bytes - text_.size()) {
    throw BudgetExceeded("Markdown of more than " + std::to_string(budget_.limits().max_markdown_bytes >> 20) +
                         " MiB");
  }
  budget_.check();
  text_.append(text);
}

void Markdown::end_line() {
  // Acts only on an unfinished line, so repeated calls add no blank lines.
  if (!text_.empty() && text_.back() != '\n') append('\n');
}

}  // namespace tovik::preingest::converters
