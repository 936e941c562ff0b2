#pragma once
// What the destructive commands share: the project they act on must be
// registered, and a collection they empty or drop takes with it what would
// otherwise speak for its old content (its incremental manifests, and for a
// dropped collection its embedding-model record).

#include <optional>
#include <string>
#include <vector>

#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/ingestion/project_changes.h"

namespace tovik::admin {

// Shared with every home that drops or renames a project (projects/local_changes.h).
using ingestion::axis_collections;
using ingestion::forget_manifests;

// The hint after "Project '<slug>' not registered." where ingesting registers it.
inline constexpr const char* RUN_INGEST_FIRST = "Run `tovik-ingest` first.";

// The record of `slug` in the settings' registry; when it is not registered,
// logs "Project '<slug>' not registered." followed by `hint` (when not
// empty) and returns nullopt.
std::optional<config::ProjectRecord> registered_project(const config::Settings& settings, const std::string& slug,
                                                        const std::string& hint = "");

// The record of `slug` when the store holds the pair (`slug`, `environment`): the registry lists
// the environment for the project, or tables of the pair exist. Otherwise logs the refusal (the
// line of registered_project, or one line naming the environments the project lists) and returns
// nullopt, so that a command removing data refuses an environment nobody wrote to.
std::optional<config::ProjectRecord> registered_pair(const config::Settings& settings, const std::string& slug,
                                                     const std::string& environment);

// "Registered projects: ['a', 'b']." (or "none") for the hint of a refusal, so
// a misspelt slug shows what it should have been.
std::string registered_projects_hint(const config::Settings& settings);

namespace detail {

// Drops the vector table of `collection` ("<collection>_chunks") when the
// store is the embedded database and the table exists. Errors propagate.
void _drop_collection(const config::Settings& settings, const std::string& collection);

}  // namespace detail

// Whether the collection holds any document; true when its store cannot say,
// so nothing is taken for empty on a guess. Its table is never created.
bool holds_documents(const config::Settings& settings, const std::string& collection);

}  // namespace tovik::admin
