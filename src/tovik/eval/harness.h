#pragma once

// Retrieval quality against hand-labelled golden sets: the golden-set reader, the per-query
// metrics (recall at k, reciprocal rank of the first relevant document, hit at rank 1), the run
// over any retriever and the means overall and per axis. No model, no network, no state.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/config/axes.h"
#include "tovik/core/models.h"

namespace tovik::eval {

// The axes a golden query may name, in the order of the per-axis report.
inline constexpr std::span<const config::Axis> AXES = config::PROSE_AXES;
// The metric keys, in the order means are computed and stored.
inline constexpr std::array<std::string_view, 3> _METRICS = {"recall_at_k", "mrr", "hit_at_1"};

// (axis, query, k) -> ids of the retrieved documents, best first; may repeat an id.
using Retriever = std::function<std::vector<std::string>(const std::string& axis, const std::string& query, int k)>;

struct GoldenQuery {
  std::string q;
  std::string axis;
  std::vector<std::string> relevant{};
  std::optional<std::string> exact{};

  bool operator==(const GoldenQuery& other) const = default;
};

// The golden set's path names neither a folder nor a file.
class GoldenNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A golden file that is not UTF-8, not a list of entries, or holds an entry without what it needs.
class GoldenValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The queries of the golden file at `path`, or of every "*.yaml" then every "*.yml" file below the
// folder at `path` (each group in path order). Empty files count as empty lists. An entry whose
// `q` is not a non-empty text is refused, naming the file and the entry. Throws the two errors
// above; YAML parse errors (util::yaml::YamlError) and file-system errors pass unchanged.
std::vector<GoldenQuery> load_golden(const std::filesystem::path& path);

// The metrics that apply to one query, in metric order: recall_at_k and mrr when `relevant` is
// not empty, hit_at_1 when `exact` is given. `k` cuts `retrieved` as a Python slice would.
core::Value score_query(const std::vector<std::string>& relevant, const std::vector<std::string>& retrieved,
                        const std::optional<std::string>& exact, int k);

// One retriever call per query, in order; the report {k, n, aggregate, queries}.
core::Value run_eval(const Retriever& retriever, const std::vector<GoldenQuery>& golden, int k = 5);

// {"overall": means with "n", "by_axis": {axis: means with "n"}} over query rows.
core::Value aggregate(const core::Value& queries);

}  // namespace tovik::eval

template <>
struct std::hash<tovik::eval::GoldenQuery> {
  std::size_t operator()(const tovik::eval::GoldenQuery& query) const noexcept;
};
