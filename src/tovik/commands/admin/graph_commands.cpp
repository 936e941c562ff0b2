// graph-check and rebuild-graph: diagnose the project's graph against the
// canonical vocabulary, and extract it again from the sources ingest read:
// the registered staged sources of each prose axis (else its configured
// folder), and the files the last code ingest read from its folder.

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovik/commands/admin/collections.h"
#include "tovik/commands/admin/commands.h"
#include "tovik/commands/admin/confirm.h"
#include "tovik/commands/admin/ingested_code.h"
#include "tovik/commands/admin/publishing.h"
#include "tovik/commands/admin/source_axes.h"
#include "tovik/config/paths.h"
#include "tovik/config/project_holds.h"
#include "tovik/core/protocols.h"
#include "tovik/factory/collections.h"
#include "tovik/factory/graph_location.h"
#include "tovik/graph/canonicalize.h"
#include "tovik/ingestion/code_loader.h"
#include "tovik/ingestion/code_pins.h"
#include "tovik/ingestion/graph_step.h"
#include "tovik/ingestion/staged_documents.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"

namespace tovik::admin {
namespace {

namespace stdfs = std::filesystem;
using core::Value;

constexpr std::size_t kCodeBatch = 200;

template <std::size_t N>
std::vector<std::string> non_canonical(const Value& by_type, const std::array<std::string_view, N>& canonical) {
  std::vector<std::string> names;
  for (const auto& [name, _] : by_type.items()) {
    if (std::find(canonical.begin(), canonical.end(), name) == canonical.end()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Value member_or(const Value& stats, const char* key, Value fallback) {
  return stats.contains(key) ? stats.at(key) : fallback;
}

// A type map of the statistics, or an empty object when absent or empty.
Value type_map(const Value& stats, const char* key) {
  const Value map = member_or(stats, key, Value::object());
  return map.is_object() && !map.empty() ? map : Value::object();
}

// Deletes the regular files directly inside `folder`; sub-folders stay.
int clear_graph_files(const stdfs::path& folder) {
  int deleted = 0;
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec)) return 0;
  for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec) || entry_ec) {
      if (entry_ec) logger().warning("could not delete %s: %s", entry.path(), entry_ec.message());
      continue;
    }
    if (stdfs::remove(entry.path(), entry_ec)) {
      ++deleted;
    } else {
      logger().warning("could not delete %s: %s", entry.path(), entry_ec ? entry_ec.message() : "not removed");
    }
  }
  return deleted;
}

// The files of `folder` that `files` lists, in the order the loader gives them; what of them cannot
// be listed or read goes to `unread`, as does a folder of it that is another project's pinned one
// (`fenced`), which is not entered. Each is opened here, before the graph is deleted, since the
// extraction streams them only after.
std::vector<stdfs::path> code_files_to_extract(const stdfs::path& folder, const std::unordered_set<std::string>& files,
                                               UnreadPaths& unread, ingestion::WalkedStatuses& walked,
                                               const ingestion::FencedFolders& fenced) {
  std::vector<stdfs::path> paths;
  ingestion::UnlistedFolders unlisted;
  try {
    for (auto& path : ingestion::code_loader::iter_code_files(folder, &unlisted, &walked, fenced).rest()) {
      if (!files.contains(ingestion::relative_slash_path(path, folder))) continue;
      try {
        util::fs::read_file_prefix(path, 1);
      } catch (const util::fs::FsError& e) {
        unread.emplace_back(e.what());
        continue;
      }
      paths.push_back(std::move(path));
    }
  } catch (const util::fs::FsError& e) {
    unread.emplace_back(e.what());
  }
  // A folder that holds none of those files takes nothing from the graph.
  std::erase_if(unlisted, [&files](const ingestion::UnlistedFolder& below) {
    const ingestion::UnlistedFolders one{below};
    return std::none_of(files.begin(), files.end(),
                        [&one](const std::string& file) { return ingestion::lies_below(one, file); });
  });
  add_unlisted(unread, folder, unlisted);
  return paths;
}

// The files `paths` of `folder`, handed over in batches, each checked to be the file the walk found
// (`walked`); what stopped the graph step, which ends the extraction. Throws util::fs::FsError when
// one can no longer be read or was replaced.
ingestion::GraphStepFailure extract_code(factory::TovikSystem& system, const config::Settings& settings,
                                         const stdfs::path& folder, const std::vector<stdfs::path>& paths,
                                         const ingestion::WalkedStatuses& walked) {
  std::vector<core::Document> batch;
  std::size_t total = 0;
  ingestion::GraphStepFailure failure;
  auto hand_over = [&] {
    failure = ingestion::maybe_ingest_graph(system, settings, batch, "code");
    total += batch.size();
    batch.clear();
  };
  for (const auto& path : paths) {
    if (failure) return failure;
    std::optional<core::Document> doc;
    try {
      doc = ingestion::code_loader::read_code(
          path, folder, ingestion::walked_identity(walked, ingestion::relative_slash_path(path, folder)));
    } catch (const ingestion::DecodeError&) {
      continue;  // not text: the ingest stored nothing of it either
    }
    if (!doc || ingestion::code_loader::is_blank(doc->text)) continue;
    batch.push_back(std::move(*doc));
    if (batch.size() == kCodeBatch) hand_over();
  }
  if (!batch.empty()) hand_over();
  if (!failure) logger().info("[code] graph extracted from %d file(s)", total);
  return failure;
}

// What one axis is extracted from: the documents of a prose axis, read before
// anything is deleted, or the folder the code axis streams from. Neither when
// the axis has no source, or its reader failed (`why` says which).
struct AxisSource {
  std::string label;
  std::optional<std::vector<core::Document>> documents{};
  std::optional<stdfs::path> code_folder{};  // a path through code_held
  std::shared_ptr<const util::fs::OpenFolder> code_held{};
  std::vector<stdfs::path> code_files{};  // the files of code_folder to extract
  ingestion::WalkedStatuses code_walked{};  // what the walk found at each, which the reads check
  std::string why{};
  UnreadPaths unread{};  // what of its sources could not be listed or read

  bool readable() const { return documents || code_folder; }
  bool gives_nothing() const { return !code_folder && (!documents || documents->empty()); }
};

// A prose axis's registered staged sources, as ingest reads them; without
// any, its configured source folder.
AxisSource prose_source(const SourceAxis& axis, const config::Settings& settings) {
  AxisSource source{.label = axis.label()};
  ingestion::UnlistedFolders unlisted;
  try {
    source.documents = ingestion::staged_documents(settings, source.label, &unlisted);
  } catch (const util::fs::FsError& e) {
    source.unread.emplace_back(e.what());
    return source;
  } catch (const std::exception& e) {
    logger().warning("[skip] %s: loader failed (%s)", source.label, e.what());
    source.why = "its staged sources could not be read: " + std::string(e.what());
    return source;
  }
  if (!unlisted.empty()) {
    add_unlisted(source.unread, config::staging_axis_dir(settings.project, source.label), unlisted);
    source.documents.reset();
    return source;
  }
  if (source.documents) return source;
  const stdfs::path folder = settings.*axis.axis.source_dir;
  std::error_code ec;
  if (!stdfs::exists(folder, ec) && !ec) {
    logger().info("[skip] %s: source dir not found (%s); no registered source in the staging tree (%s)",
                  source.label, folder, config::staging_axis_dir(settings.project, source.label));
    source.why = "no registered source in the staging tree and no folder at " +
                 std::string(axis.axis.source_setting) + " (" + folder.string() + ")";
    return source;
  }
  std::string status;
  source.documents = read_axis(axis, settings, status, source.unread);
  if (!source.documents) source.why = status;
  return source;
}

// What the last code ingest read. With no code ingest there is nothing of the project's own to
// read: a configured code folder may hold every project's code.
AxisSource code_source(const config::Settings& settings, const std::string& collection) {
  AxisSource source{.label = "code"};
  IngestedCode code = ingested_code(settings, collection);
  if (code.folder) {
    source.code_files = code_files_to_extract(*code.folder, code.files, source.unread, source.code_walked,
                                              ingestion::others_pinned_identities(settings, settings.project));
    source.code_folder = std::move(code.folder);
    source.code_held = std::move(code.held);
    return source;
  }
  if (!code.unread.empty()) {
    source.unread.push_back(code.unread);
    return source;
  }
  if (code.ingested) {
    logger().warning("[skip] code: %s", code.why);
  } else {
    logger().info("[skip] code: %s", code.why);
  }
  source.why = code.why;
  return source;
}

// Whether everything the axes read could be listed and read; otherwise logs, in one line, what
// could not, and the graph must stay: a rebuild without it would drop those files' nodes while
// their documents stay stored.
bool every_source_read(const std::vector<AxisSource>& axes, const stdfs::path& folder) {
  constexpr std::size_t kShown = 5;
  std::vector<std::string> shown;
  std::size_t total = 0;
  for (const auto& axis : axes) {
    for (const auto& unread : axis.unread) {
      if (total++ < kShown) shown.push_back(axis.label + ": " + unread);
    }
  }
  if (total == 0) return true;
  std::string what = util::text::join(shown, "; ");
  if (total > kShown) what += "; and " + std::to_string(total - kShown) + " more";
  logger().error("Nothing was rebuilt: %s. The graph at %s is kept as it was; run rebuild-graph again once %s can be "
                 "read.",
                 what, folder, total == 1 ? "it" : "they");
  return false;
}

// Whether every axis that holds documents can be extracted again; otherwise
// logs which cannot and why, and the graph must stay.
bool every_stored_axis_readable(const std::vector<AxisSource>& axes, const config::Settings& settings,
                                const std::string& project_id, const stdfs::path& folder) {
  const auto collections = axis_collections(settings, project_id, settings.environment);
  bool readable = false;
  std::vector<std::string> lost;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    readable = readable || axes[i].readable();
    if (!axes[i].gives_nothing() || !holds_documents(settings, collections[i])) continue;
    const std::string why = axes[i].why.empty() ? "its sources hold no documents" : axes[i].why;
    logger().error("%s: the collection %s holds documents, but nothing can be read to extract them again: %s.",
                   axes[i].label, collections[i], why);
    lost.push_back(axes[i].label);
  }
  // The way back of each axis that cannot be read: code comes only from the folder a code ingest
  // recorded, never from its setting's folder, so its way differs from the prose axes'.
  std::vector<std::string> prose(lost.begin(), lost.end());
  std::erase(prose, "code");
  std::string remedy;
  if (!prose.empty()) {
    remedy += " For " + util::text::join(prose, ", ") +
              ": ingest or link their sources, or point the source-folder settings at them.";
  }
  if (prose.size() < lost.size()) {
    remedy += " For code: ingest the project's pinned code folder again (`tovik-ingest code --path <folder>`, with "
              "--repin to name another folder on purpose) or sync its binding; TOVIK_CODE_SOURCE_DIR is never read on "
              "its own.";
  }
  if (!lost.empty()) remedy += " Then run rebuild-graph again.";
  if (!readable) {
    logger().error(
        "No source to rebuild the graph from: no registered staged source, configured source folder or folder of a "
        "code ingest can be read for %r. The graph at %s is kept.%s",
        settings.project, folder, remedy);
    return false;
  }
  if (!lost.empty()) {
    logger().error(
        "The graph at %s is kept: it is rebuilt only when every axis that holds documents can be read again (%s "
        "cannot).%s",
        folder, util::text::join(lost, ", "), remedy);
    return false;
  }
  return true;
}

// Whether a document the project stores, in any of its environments, gives the graph a node: a
// code file, or a record whose id has a canonical type (ADR-7, BUG-12, US-101). True when a store
// cannot list its documents, so an empty graph is not taken for the expected one on a guess.
bool stored_documents_give_nodes(const config::Settings& settings, const config::ProjectRecord& record) {
  for (const auto& environment : record.environments) {
    const auto collections = axis_collections(settings, record.id, environment);
    for (std::size_t i = 0; i < collections.size(); ++i) {
      const auto store = factory::open_collection(settings, collections[i]);
      auto* listed = dynamic_cast<core::SupportsDocumentIds*>(store.get());
      if (listed == nullptr) return true;
      const std::vector<std::string> ids = listed->doc_ids();
      const bool code = config::AXES[i].name == "code";
      if (std::any_of(ids.begin(), ids.end(),
                      [code](const std::string& id) { return code || graph::infer_type_from_id(id).has_value(); })) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

int detail::_cmd_graph_check(const Args&) {
  const auto settings = std::make_shared<const config::Settings>(config::load_settings());
  config::ProjectRecord record;
  try {
    // An unregistered project has no graph to call healthy. The graph is the
    // project's, shared by its environments, so any environment will do.
    record = config::require_registered(config::open_registry(settings->persist_dir), settings->project);
  } catch (const config::UnregisteredProjectError& e) {
    logger().error("%s", std::string(e.what()));
    return 2;
  }
  const factory::TovikSystem system = factory::build_system(settings, {.graph_read_only = true});
  if (!system.graph) {
    std::cout << R"({"enabled": false, "healthy": true, "issues": []})" << '\n';
    return 0;
  }
  const Value stats = system.graph->stats();
  const Value nodes = type_map(stats, "nodes_by_type");
  const Value edges = type_map(stats, "edges_by_type");
  const auto odd_nodes = non_canonical(nodes, _CANONICAL_NODE_TYPES);
  const auto odd_edges = non_canonical(edges, _CANONICAL_EDGE_TYPES);
  const Value total_nodes = member_or(stats, "total_nodes", 0);

  std::vector<std::string> issues;
  if (total_nodes == 0) {
    // Records without a canonical id give no node, so a rebuild would leave their graph as empty.
    if (stored_documents_give_nodes(*settings, record)) {
      issues.emplace_back("graph is empty (no nodes)");
    } else {
      logger().info(
          "The graph is empty, as it should be: no document of %r is code or has a canonical id (such as ADR-7, "
          "BUG-12 or US-101), so none becomes a node.",
          settings->project);
    }
  }
  if (!odd_nodes.empty()) {
    issues.push_back(std::to_string(odd_nodes.size()) + " non-canonical node type(s): " +
                     util::text::join(odd_nodes, ", "));
  }
  if (!odd_edges.empty()) {
    issues.push_back(std::to_string(odd_edges.size()) + " non-canonical edge type(s): " +
                     util::text::join(odd_edges, ", "));
  }

  Value report = Value::object();
  report["enabled"] = true;
  report["db_path"] = member_or(stats, "db_path", nullptr);
  report["read_only"] = member_or(stats, "read_only", nullptr);
  report["total_nodes"] = total_nodes;
  report["total_edges"] = member_or(stats, "total_edges", 0);
  report["nodes_by_type"] = nodes;
  report["edges_by_type"] = edges;
  report["non_canonical_types"] = odd_nodes;
  report["non_canonical_edges"] = odd_edges;
  report["issues"] = issues;
  report["healthy"] = issues.empty();
  std::cout << util::json::dumps(report, {.indent = 2, .ensure_ascii = false}) << '\n';
  return issues.empty() ? 0 : 1;
}

int detail::_cmd_rebuild_graph(const Args& args) {
  const auto settings = std::make_shared<const config::Settings>(config::load_settings());
  if (!settings->graph_enabled) {
    logger().error("Graph layer is disabled (TOVIK_GRAPH_ENABLED=false). Nothing to rebuild.");
    return 2;
  }
  // An unregistered slug would resolve to an ephemeral id, which may name
  // another project's graph folder.
  const auto record = registered_project(*settings, settings->project, RUN_INGEST_FIRST);
  if (!record) return 2;
  const stdfs::path folder = factory::graph_dir_in(settings->persist_dir, settings->graph_dir, record->id);
  if (!args.flag("force") &&
      !confirmed("About to delete and rebuild the graph at:\n  " + folder.string() +
                 "\nThis drops the graph DB and re-extracts every document from the configured source folders.\n"
                 "Proceed? [y/N] ")) {
    std::cout << "Aborted.\n";
    return 0;
  }
  // Everything is read (the code folder found) before the graph is deleted:
  // an axis that holds documents but cannot be read again keeps the graph.
  std::vector<AxisSource> axes;
  for (const auto& axis : source_axes()) axes.push_back(prose_source(axis, *settings));
  axes.push_back(code_source(*settings, config::axis_collection(*settings, config::axis_named("code"), record->id,
                                                                 settings->environment)));
  if (!every_source_read(axes, folder) || !every_stored_axis_readable(axes, *settings, record->id, folder)) return 1;
  // The graph is made again from this home's sources, whatever its snapshots hold.
  const auto write = begin_write(*settings, *settings, {}, {std::string(snapshot::GRAPH_ZONE)});
  {
    const factory::TovikSystem before = factory::build_system(settings, {.graph_read_only = false});
    if (!before.graph) {
      logger().error("Graph store not available. Aborting.");
      return 2;
    }
    if (auto* store = dynamic_cast<core::SupportsOwnConnection*>(before.graph.get())) store->close();
  }
  int deleted = 0;
  {
    // The folder is the project's own only while it is registered as the project decided above.
    const auto held = config::hold_for_write(settings->persist_dir, *record);
    deleted = clear_graph_files(folder);
  }
  logger().info("Cleared graph dir: %d file(s) removed from %s", deleted, folder);

  factory::TovikSystem system = factory::build_system(settings, {.graph_read_only = false});
  if (!system.graph) {
    logger().error("Failed to re-open graph store after delete.");
    return 1;
  }
  try {
    for (auto& axis : axes) {
      ingestion::GraphStepFailure failure;
      if (axis.documents) failure = ingestion::maybe_ingest_graph(system, *settings, *axis.documents, axis.label);
      if (!failure && axis.code_folder) {
        failure = extract_code(system, *settings, *axis.code_folder, axis.code_files, axis.code_walked);
      }
      if (failure) {
        // A rebuild is its graph steps: one that failed is not a rebuild complete.
        logger().error("The rebuild stopped part-way: the graph step for %s failed (%s). The graph at %s holds only "
                       "what was extracted before it; run rebuild-graph again once that is mended.",
                       axis.label, *failure, folder);
        return 1;
      }
    }
  } catch (const util::fs::FsError& e) {
    // Readable when the rebuild began, no longer while it streamed.
    logger().error("The rebuild stopped part-way: %s. The graph at %s holds only what was extracted before it; run "
                   "rebuild-graph again once it can be read.",
                   std::string(e.what()), folder);
    return 1;
  }

  const Value stats = system.graph->stats();
  const Value node_types = type_map(stats, "nodes_by_type");
  std::vector<std::string> types;
  for (const auto& [name, _] : node_types.items()) types.push_back(name);
  std::sort(types.begin(), types.end());
  logger().info("Rebuild complete: %d nodes, %d edges across types %s", member_or(stats, "total_nodes", 0).get<long long>(),
                member_or(stats, "total_edges", 0).get<long long>(), util::text::py_list_repr(types));
  return 0;
}

}  // namespace tovik::admin
