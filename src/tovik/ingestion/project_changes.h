#pragma once
// What dropping or renaming a project changes in this home, outside blob
// storage: its collections, their incremental manifests and model records,
// its graph folder, and what is kept under its slug (the staging tree, the
// source bindings, the proposals waiting for promotion). The administration
// commands make these changes, and so does a home that takes a drop or a
// rename another replica made.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovik/config/registry.h"
#include "tovik/config/settings.h"

namespace tovik::ingestion {

// The collection names of one project and environment, in axis order:
// specs, bug memory, DevOps and code.
std::vector<std::string> axis_collections(const config::Settings& settings, const std::string& project_id,
                                          const std::string& environment);

// Removes the incremental-ingest manifests of `collections`, so the next
// ingest reads every file again instead of taking the emptied (or replaced)
// collection as up to date. Returns the files removed. Errors propagate.
std::vector<std::string> forget_manifests(const config::Settings& settings, const std::vector<std::string>& collections);

// Makes the next ingest of `collections` (each replaced by a version another
// replica published) read every file again, while their manifests still
// name the files, and documents, the last run left: a file gone since is
// still removed from the collection. The folder a code manifest names stays.
// Errors propagate.
void reread_manifests(const config::Settings& settings, const std::vector<std::string>& collections);

// Records that the axes of `collections` owe their graph step over every
// document, as a failed step does (owed_graph_step.h), because `why` (the
// graph they wrote to was replaced); only an axis with a manifest, whose next
// run would otherwise take its documents as in the graph. Withdrawals an axis
// still owed stay owed. Errors propagate.
void redo_graph_steps(const config::Settings& settings, const std::vector<std::string>& collections,
                      const std::string& why);

// What drop_tables did: the collections dropped, and each failure as
// (what, error).
struct TablesDropped {
  std::vector<std::string> dropped{};
  std::vector<std::pair<std::string, std::string>> failures{};
};

// Drops every collection of `record`'s `environments` with its manifests and
// model records, and, when `whole_project` and all of that went, the
// project's graph folder: the id is free again afterwards, and the next
// project to get it must not find this one's vectors, manifests, model
// records or graph. Never throws; failures are returned.
TablesDropped drop_tables(const config::Settings& settings, const config::ProjectRecord& record,
                          const std::vector<std::string>& environments, bool whole_project);

// Removes what is kept under the slug outside the store's tables, so that a
// project registered later under the same slug starts empty: the staging tree
// (staged files, source indexes, conversion manifests), the source bindings
// and the proposals waiting for promotion; with `environment`, only that
// environment's proposals, as the project stays. Returns what went, for
// people; errors propagate.
std::vector<std::string> forget_slug(const config::Settings& settings, const std::string& slug,
                                     const std::optional<std::string>& environment);

// Moves what is kept under `old_slug` to `new_slug`: the staging tree (unless
// one is in the way under the new slug: it then stays, and says so), the
// source bindings and the proposals waiting for promotion. Returns what
// moved, for people; errors propagate.
std::vector<std::string> move_slug(const config::Settings& settings, const std::string& old_slug,
                                   const std::string& new_slug);

}  // namespace tovik::ingestion
