#pragma once
// Query expanders: extra keyword text for the full-text side of hybrid search.

#include <string>

namespace tovik {

class QueryExpander {
 public:
  virtual ~QueryExpander() = default;
  // Extra keywords for `query`, or the empty text; never throws.
  virtual std::string expand_sync(const std::string& query) = 0;
  virtual std::string model_name() const = 0;
};

// The expander that contributes nothing.
class NoOpExpander final : public QueryExpander {
 public:
  std::string expand_sync(const std::string&) override { return ""; }
  std::string model_name() const override { return "noop"; }
};

}  // namespace tovik
