/*
 * Lists work items by reading chunk rows from the devops pipeline and folding them to one hit per
 * document id. Both tools take the same path: grant check, loaded scope, list_rows, fold and cut
 * to the limit, then JSON from head and summaries. They differ in where the selection happens:
 * list_devops hands its filters to the pipeline, while recent_devops reads a fixed number of rows
 * and selects by date here. No state is kept between calls.
 */
#include "tovik/server/devops_tools.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "tovik/core/errors.h"
#include "tovik/server/grant_checks.h"
#include "tovik/util/json.h"
#include "tovik/util/time.h"

namespace tovik::server {
namespace {

using mcp::Json;

// wi_summary writes each of these keys, with null where the metadata lacks it, so the shape of a
// summary does not depend on the row.
constexpr const char* SUMMARY_FIELDS[] = {"title",       "work_item_type", "state",     "parent_id", "parent_title",
                                          "assigned_to", "changed_date",   "area_path", "devops_url"};

std::vector<core::Hit> list_rows(core::RagPipeline& pipeline, const core::ListOptions& options) {
  // Listing is an interface beside RagPipeline, found by a cast at run time. A pipeline without it
  // fails the call, as an empty list would read as "no work items".
  if (auto* listing = dynamic_cast<core::SupportsListing*>(&pipeline)) return listing->list(options);
  throw core::NotImplementedError("this pipeline cannot list its rows by metadata");
}

Json head(const Scope& scope) {
  return Json{{"axis", "devops"}, {"project", scope.settings->project}, {"environment", scope.settings->environment}};
}

Json summaries(const std::vector<core::Hit>& hits) {
  Json items = Json::array();
  for (const auto& hit : hits) items.push_back(wi_summary(hit));
  return items;
}

// A falsy value counts as no date; anything else must be text to be compared with the cut-off.
std::string changed_date_of(const core::Hit& hit) {
  // The empty text is never greater than another text, so changed_since drops a row without a date
  // whatever the cut-off.
  if (!hit.metadata.is_object() || !hit.metadata.contains("changed_date")) return "";
  const Json& value = hit.metadata.at("changed_date");
  if (value.is_string()) return value.get<std::string>();
  if (!util::json::py_truthy(value)) return "";
  throw std::invalid_argument("work item " + hit.doc_id + " has a changed_date that is not text: " + value.dump());
}

}  // namespace

std::vector<core::Hit> dedupe_by_doc_id(const std::vector<core::Hit>& hits) {
  std::set<std::string> seen;
  std::vector<core::Hit> out;
  for (const auto& hit : hits) {
    // insert reports true only for an id not seen before: rows A, B, A give A, B.
    if (seen.insert(hit.doc_id).second) out.push_back(hit);
  }
  return out;
}

Json wi_summary(const core::Hit& hit) {
  const Json metadata = hit.metadata.is_object() ? hit.metadata : Json::object();
  const auto field = [&](const char* key) { return metadata.contains(key) ? metadata.at(key) : Json(nullptr); };
  Json out = Json::object();
  // An id that is present but falsy gives way to the document id, just like a missing one.
  out["id"] = metadata.contains("id") && util::json::py_truthy(metadata.at("id")) ? metadata.at("id") : Json(hit.doc_id);
  for (const char* key : SUMMARY_FIELDS) out[key] = field(key);
  return out;
}

std::string devops_cutoff(std::chrono::system_clock::time_point now, std::int64_t hours) {
  namespace chr = std::chrono;
  // Years 1 to 9999, the dates a time stamp of this form can name.
  constexpr chr::sys_seconds earliest = chr::sys_days{chr::year{1} / chr::January / 1};
  constexpr chr::sys_seconds latest = chr::sys_days{chr::year{10000} / chr::January / 1} - chr::seconds{1};
  // 87,840,000 hours, longer than the whole range of years, so this bound alone refuses no cut-off
  // that would fit.
  constexpr std::int64_t max_span_hours = 24LL * 366 * 10000;
  const auto at = chr::time_point_cast<chr::seconds>(now);
  // The span is tested first because && stops there: turning a huge hour count into seconds
  // multiplies it by 3600 and could overflow. Negative hours are allowed and put the cut-off after
  // now.
  const bool representable = hours <= max_span_hours && hours >= -max_span_hours &&
                             at - chr::hours{hours} >= earliest && at - chr::hours{hours} <= latest;
  if (!representable) {
    throw std::out_of_range("hours=" + std::to_string(hours) +
                            " puts the cut-off outside the dates a time stamp can hold (years 1 to 9999)");
  }
  return util::time::utc_stamp(at - chr::hours{hours});
}

Json list_devops(ServerState& state, const mcp::RequestContext& context, const std::optional<std::string>& state_filter,
                 const std::optional<std::string>& work_item_type, const std::optional<std::string>& parent_id,
                 std::int64_t limit) {
  require_zone_grant(state, context, "devops");
  const Scope scope = state.require_loaded(context);
  Json filters = Json::object();
  if (state_filter) filters["state"] = *state_filter;
  if (work_item_type) filters["work_item_type"] = *work_item_type;
  if (parent_id) filters["parent_id"] = *parent_id;
  // Clamped while still 64 bits wide, so the cast cannot wrap and the product below stays at 2500
  // or less.
  const int bounded = static_cast<int>(std::clamp<std::int64_t>(limit, 1, LIST_DEVOPS_MAX_LIMIT));
  std::optional<core::MetadataFilter> where;
  // Without filters `where` stays unset instead of holding an empty object. The filters are
  // copied, as the reply echoes them.
  if (!filters.empty()) where = filters;
  // An item may fill several chunk rows, so more rows than items are read: limit 50 reads at most
  // 250 rows. The count in the reply is of the items found in those rows.
  auto items = dedupe_by_doc_id(list_rows(
      *scope.system->devops, core::ListOptions{.where = std::move(where), .limit = bounded * LIST_DEVOPS_ROWS_PER_ITEM}));
  // Only ever shrinks; without the test a short list would be padded with blank hits.
  if (items.size() > static_cast<std::size_t>(bounded)) items.resize(bounded);
  Json out = head(scope);
  out["filters"] = std::move(filters);
  out["count"] = items.size();
  out["items"] = summaries(items);
  return out;
}

std::vector<core::Hit> changed_since(const std::vector<core::Hit>& rows, const std::string& since, std::int64_t limit) {
  std::vector<std::pair<std::string, core::Hit>> kept;
  std::set<std::string> seen;
  for (const auto& row : rows) {
    std::string changed = changed_date_of(row);
    // Dates compare as text, which follows time as long as the stamps share one form and UTC. The
    // date test must come before the insert: an older row then does not mark its id as seen, and a
    // later row of the same item can still count.
    if (changed > since && seen.insert(row.doc_id).second) kept.emplace_back(std::move(changed), row);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // A negative limit lists nothing, like zero.
  const auto keep = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, static_cast<std::int64_t>(kept.size())));
  std::vector<core::Hit> items;
  for (std::size_t i = 0; i < keep; ++i) items.push_back(std::move(kept[i].second));
  return items;
}

Json recent_devops(ServerState& state, const mcp::RequestContext& context, std::int64_t hours, std::int64_t limit) {
  require_zone_grant(state, context, "devops");
  const Scope scope = state.require_loaded(context);
  // Worked out before the rows are read, so hours out of range fail without a listing.
  const std::string since = devops_cutoff(std::chrono::system_clock::now(), hours);
  // The limit applies after the selection, not to the read: limit 10 still scans up to 5000 rows.
  const auto items =
      changed_since(list_rows(*scope.system->devops, core::ListOptions{.limit = RECENT_DEVOPS_ROWS}), since, limit);
  Json out = head(scope);
  out["since"] = since;
  out["hours"] = hours;
  out["count"] = items.size();
  out["items"] = summaries(items);
  return out;
}

}  // namespace tovik::server
