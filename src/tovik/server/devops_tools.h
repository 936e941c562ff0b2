#pragma once

// Metadata-only listings of the DevOps work items in the session's devops axis: by exact
// metadata match, and by recent change. No question is embedded; each work item appears once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovik/core/models.h"
#include "tovik/mcp/context.h"
#include "tovik/mcp/tool.h"
#include "tovik/server/state.h"

namespace tovik::server {

inline constexpr int LIST_DEVOPS_MAX_LIMIT = 500;
// Chunk rows read per listed work item, and rows read for the recent-change scan.
inline constexpr int LIST_DEVOPS_ROWS_PER_ITEM = 5;
inline constexpr int RECENT_DEVOPS_ROWS = 5000;

// The first hit of every document id, in the order given.
std::vector<core::Hit> dedupe_by_doc_id(const std::vector<core::Hit>& hits);
// The compact form of one work item: its metadata "id" (else the document id) and nine fields.
mcp::Json wi_summary(const core::Hit& hit);

// `limit` is bounded to 1..LIST_DEVOPS_MAX_LIMIT.
mcp::Json list_devops(ServerState& state, const mcp::RequestContext& context,
                      const std::optional<std::string>& state_filter = std::nullopt,
                      const std::optional<std::string>& work_item_type = std::nullopt,
                      const std::optional<std::string>& parent_id = std::nullopt, std::int64_t limit = 50);
// Work items whose "changed_date" text is later than now minus `hours` (UTC), newest first.
// Throws std::out_of_range when the cut-off falls outside the years 1 to 9999.
mcp::Json recent_devops(ServerState& state, const mcp::RequestContext& context, std::int64_t hours = 24,
                        std::int64_t limit = 50);

// The rows whose "changed_date" text is greater than `since`, the first row of each work item,
// newest first (ties keep their order), at most `limit` of them. A falsy date counts as none; any
// other value that is not text fails with std::invalid_argument.
std::vector<core::Hit> changed_since(const std::vector<core::Hit>& rows, const std::string& since, std::int64_t limit);

// "%Y-%m-%dT%H:%M:%SZ" of `now` minus `hours` hours; std::out_of_range outside the years 1 to 9999.
std::string devops_cutoff(std::chrono::system_clock::time_point now, std::int64_t hours);

}  // namespace tovik::server
