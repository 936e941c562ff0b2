#pragma once
// The `specs`, `bugs`, `devops` and `all` sub-commands: one flow over the staging
// guard, an incremental plan from the axis's staging manifest (or a full
// read), the vector write, the graph step, and the manifest saved only after
// the write succeeded.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tovik/commands/ingest/scope.h"
#include "tovik/config/settings.h"
#include "tovik/core/models.h"

namespace tovik::cli {

namespace detail {

int _cmd_specs(const Args& args);
int _cmd_bugs(const Args& args);
int _cmd_devops(const Args& args);
// `all`: specs, bugs and devops in turn with the same arguments; the bitwise
// OR of their statuses (all three always run).
int _cmd_all(const Args& args);

// parse_spec of the file, or nothing after the warning "skipping %s: %s".
std::optional<core::Document> _parse_spec_safe(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace detail

}  // namespace tovik::cli
