/*
 * Reads labelled queries from YAML, puts each one to a caller's retriever and reports how well the
 * returned ids match the labels. load_golden checks the entries as it goes and throws at the first
 * bad one, so its result can go straight to run_eval. run_eval scores each query with score_query,
 * copies the metrics into the query's row and passes the rows to aggregate for the means. A metric
 * that does not apply is left out of the row instead of being stored as zero, and the means rely
 * on that.
 */
#include "tovik/eval/harness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/text.h"
#include "tovik/util/yaml.h"

namespace tovik::eval {
namespace stdfs = std::filesystem;

namespace {

// load_golden asks this before its type checks, so an empty value counts as absent and not as a
// wrong type.
bool is_empty(const core::Value& value) { return !util::json::py_truthy(value); }

// "{file}: ..." where the first byte that does not start valid UTF-8 is.
std::string utf8_error(std::string_view bytes) {
  // Steps from character to character by the length the lead byte announces, and stops at the
  // first that is cut short or invalid. For the bytes 'a', 0xFF the walk passes 'a', finds too few
  // bytes after 0xFF and reports byte 0xff in position 1.
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (at + length > bytes.size() || !util::text::is_valid_utf8(bytes.substr(at, length))) break;
    at += length;
  }
  char text[128];
  std::snprintf(text, sizeof text, "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid utf-8",
                at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0u, at);
  return text;
}

std::vector<stdfs::path> golden_files(const stdfs::path& path) {
  std::error_code ec;
  if (stdfs::is_directory(path, ec)) {
    const auto entries = util::fs::walk(path);
    std::vector<stdfs::path> files;
    for (const char* suffix : {".yaml", ".yml"}) {
      std::vector<stdfs::path> group;
      for (const auto& entry : entries) {
        if (entry.relative.ends_with(suffix)) group.push_back(entry.relative);
      }
      std::sort(group.begin(), group.end());  // component by component: a/b.yaml before a-b.yaml
      for (const auto& relative : group) files.push_back(path / relative);
    }
    return files;
  }
  // A file named directly is accepted whatever its suffix. The error_code overloads return false
  // on failure, so a path that cannot be examined ends in GoldenNotFound too, while a folder
  // without matching files just gives an empty list.
  if (stdfs::exists(path, ec)) return {path};
  throw GoldenNotFound("golden set not found: " + path.string());
}

// Axes and ids may be written as bare YAML scalars such as numbers, but they are compared as
// strings, so both pass through here.
std::string text_of(const core::Value& value) { return util::yaml::text_form(value); }

}  // namespace

std::vector<GoldenQuery> load_golden(const stdfs::path& path) {
  std::vector<GoldenQuery> out;
  for (const auto& file : golden_files(path)) {
    const std::string bytes = util::fs::read_file(file);
    // Checked before the parse, so that bad bytes are reported with the file and their position.
    if (!util::text::is_valid_utf8(bytes)) throw GoldenValueError(file.string() + ": " + utf8_error(bytes));
    core::Value document = util::yaml::safe_load(bytes);
    // Has to come before the list test, which would refuse a null document.
    if (is_empty(document)) continue;
    if (!document.is_array()) throw GoldenValueError(file.string() + ": expected a top-level list of queries.");
    for (std::size_t index = 0; index < document.size(); ++index) {
      const core::Value& entry = document[index];
      // Entries are counted from zero: the second one of a.yaml is reported as "a.yaml[1]".
      const std::string where = file.string() + "[" + std::to_string(index) + "]";
      if (!entry.is_object() || !entry.contains("q") || !entry.contains("axis")) {
        throw GoldenValueError(where + ": each entry needs at least `q` and `axis`.");
      }
      const std::string axis = text_of(entry["axis"]);
      const auto named = [&axis](const config::Axis& known) { return known.name == axis; };
      if (std::none_of(AXES.begin(), AXES.end(), named)) {
        throw GoldenValueError(where + ": axis " + util::text::py_repr(axis) + " must be one of " +
                               util::text::py_tuple_repr(config::names_of(AXES)) + ".");
      }
      // A question that is no text, or empty, would be scored as a query of nothing.
      const core::Value& q = entry["q"];
      if (!q.is_string() || util::text::strip(q.get<std::string>()).empty()) {
        throw GoldenValueError(where + ": `q` must be a non-empty text.");
      }
      // The question is kept as written; stripping served only the test for emptiness.
      GoldenQuery query{.q = q.get<std::string>(), .axis = axis};
      if (entry.contains("relevant") && !is_empty(entry["relevant"])) {
        // A text here would count its letters as ids: refuse anything but a list.
        if (!entry["relevant"].is_array()) throw GoldenValueError(where + ": `relevant` must be a list of ids.");
        for (const auto& id : entry["relevant"]) query.relevant.push_back(text_of(id));
      }
      // An empty `exact` leaves the optional unset, so the query gets no hit_at_1 at all instead
      // of a certain 0.
      if (entry.contains("exact") && !is_empty(entry["exact"])) {
        if (entry["exact"].is_array() || entry["exact"].is_object()) {
          throw GoldenValueError(where + ": `exact` must be a single id.");
        }
        query.exact = text_of(entry["exact"]);
      }
      out.push_back(std::move(query));
    }
  }
  return out;
}

namespace {

// The first k elements, as Python's list[:k] (a negative k drops that many from the end).
std::vector<std::string> head(const std::vector<std::string>& items, int k) {
  // Signed and wide, so that adding a negative k cannot wrap. With five items, k = 2 keeps two, k
  // = -2 keeps three and k = -9 keeps none.
  const long long size = static_cast<long long>(items.size());
  const long long end = k >= 0 ? std::min<long long>(k, size) : std::max<long long>(size + k, 0);
  return std::vector<std::string>(items.begin(), items.begin() + end);
}

// Round half to even at four decimal places of the exact binary value.
double round4(double value) {
  char text[64];
  // Printing rounds the value itself, where scaling by 10000 first would add a rounding of its
  // own. 2/3 becomes "0.6667" and is read back as 0.6667.
  std::snprintf(text, sizeof text, "%.4f", value);
  return std::strtod(text, nullptr);
}

}  // namespace

core::Value score_query(const std::vector<std::string>& relevant, const std::vector<std::string>& retrieved,
                        const std::optional<std::string>& exact, int k) {
  const auto top = head(retrieved, k);
  const std::set<std::string> rel(relevant.begin(), relevant.end());
  core::Value metrics = core::Value::object();
  if (!rel.empty()) {
    // Sets on both sides make a repeated id count once: relevant a, b against retrieved a, a, c
    // gives a recall of 1/2.
    const std::set<std::string> found(top.begin(), top.end());
    const auto hits = std::count_if(found.begin(), found.end(), [&](const auto& id) { return rel.count(id) > 0; });
    metrics["recall_at_k"] = static_cast<double>(hits) / static_cast<double>(rel.size());
    double mrr = 0.0;
    // Ranks come from the list and not the set, so repeats keep their places: with only a
    // relevant, c, c, a gives 1/3. Without any relevant id the value stays 0.
    for (std::size_t i = 0; i < top.size(); ++i) {
      if (rel.count(top[i])) {
        mrr = 1.0 / static_cast<double>(i + 1);
        break;
      }
    }
    metrics["mrr"] = mrr;
  }
  // front() needs a non-empty list, hence the order of the tests; retrieving nothing scores 0.
  if (exact) metrics["hit_at_1"] = !top.empty() && top.front() == *exact ? 1.0 : 0.0;
  return metrics;
}

core::Value run_eval(const Retriever& retriever, const std::vector<GoldenQuery>& golden, int k) {
  core::Value rows = core::Value::array();
  for (const auto& query : golden) {
    const auto retrieved = retriever(query.axis, query.q, k);
    core::Value row = core::Value::object();
    row["q"] = query.q;
    row["axis"] = query.axis;
    // The retriever may return more than k ids, so the row is cut just as score_query cuts its own
    // copy.
    row["retrieved"] = head(retrieved, k);
    const core::Value metrics = score_query(query.relevant, retrieved, query.exact, k);
    // The metrics lie flat beside the other fields because _means looks them up in the row by key.
    for (const auto& [key, value] : metrics.items()) row[key] = value;
    rows.push_back(std::move(row));
  }
  core::Value report = core::Value::object();
  report["k"] = k;
  report["n"] = golden.size();
  // Must run before the rows are moved into the report on the next line.
  report["aggregate"] = aggregate(rows);
  report["queries"] = std::move(rows);
  return report;
}

namespace {

// Per metric that any row carries, its mean rounded to four decimal places.
core::Value _means(const std::vector<const core::Value*>& rows) {
  core::Value means = core::Value::object();
  for (std::string_view metric : _METRICS) {
    const std::string key(metric);
    double sum = 0.0, compensation = 0.0;  // Neumaier
    std::size_t count = 0;
    for (const core::Value* row : rows) {
      const auto found = row->find(key);
      // Rows without the metric do not enter the count: recalls of 1 and 0.5 plus a row without
      // one average 0.75, not 0.5.
      if (found == row->end()) continue;
      const double value = found->get<double>();
      const double total = sum + value;
      // Gathers the low-order part that each addition loses, working it out from the larger
      // operand; it is added back once, before the division.
      compensation += std::fabs(sum) >= std::fabs(value) ? (sum - total) + value : (value - total) + sum;
      sum = total;
      ++count;
    }
    if (count > 0) means[key] = round4((sum + compensation) / static_cast<double>(count));
  }
  return means;
}

}  // namespace

core::Value aggregate(const core::Value& queries) {
  std::vector<const core::Value*> all;
  // Only pointers are gathered, so `queries` must stay unchanged until the means are done.
  for (const auto& row : queries) all.push_back(&row);
  core::Value overall = _means(all);
  // Counts every row, so it can exceed the number of rows behind a single mean.
  overall["n"] = all.size();
  core::Value by_axis = core::Value::object();
  for (const config::Axis& known : AXES) {
    const std::string_view axis = known.name;
    std::vector<const core::Value*> rows;
    for (const auto* row : all) {
      // A row whose axis is missing, not a text or not in AXES still counts in the overall means.
      const auto found = row->find("axis");
      if (found != row->end() && found->is_string() && found->get<std::string>() == axis) rows.push_back(row);
    }
    // An axis without queries is left out of the report.
    if (rows.empty()) continue;
    core::Value means = _means(rows);
    means["n"] = rows.size();
    by_axis[std::string(axis)] = std::move(means);
  }
  core::Value out = core::Value::object();
  out["overall"] = std::move(overall);
  out["by_axis"] = std::move(by_axis);
  return out;
}

}  // namespace tovik::eval

std::size_t std::hash<tovik::eval::GoldenQuery>::operator()(const tovik::eval::GoldenQuery& query) const noexcept {
  std::size_t seed = std::hash<std::string>{}(query.q);
  // Each step depends on the seed so far, so the order of the ids matters, as it does for
  // operator==. All four compared fields go in, which keeps equal queries on equal hashes.
  const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::string>{}(query.axis));
  for (const auto& id : query.relevant) mix(std::hash<std::string>{}(id));
  mix(query.exact ? std::hash<std::string>{}(*query.exact) : 0x51ed27);
  return seed;
}
