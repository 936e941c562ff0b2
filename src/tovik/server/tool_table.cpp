/*
 * Declares the tools the server offers and joins each one to the function that does its work. An
 * entry carries a name, an effect on call order, a description, a parameter list and a handler;
 * the handler unpacks the JSON arguments by name and passes them on with the shared ServerState.
 * Small builders describe the parameters and matching readers take them out again, so both halves
 * of an entry must agree on names and nullability. Entries that write the store go through a
 * second wrapper that can refuse the call before the handler runs.
 */
#include "tovik/server/tool_table.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "tovik/config/project_holds.h"
#include "tovik/server/answer_tool.h"
#include "tovik/server/audit_tools.h"
#include "tovik/server/binding_tools.h"
#include "tovik/server/devops_tools.h"
#include "tovik/server/graph_tools.h"
#include "tovik/server/info_tool.h"
#include "tovik/server/ingest_tools.h"
#include "tovik/server/maintenance_tools.h"
#include "tovik/server/retrieval_tools.h"
#include "tovik/server/runtime_config_tools.h"
#include "tovik/server/scope_tools.h"
#include "tovik/server/texts.h"
#include "tovik/server/writeback_tools.h"
#include "tovik/version.h"

namespace tovik::server {
namespace {

using mcp::CallEffect;
using mcp::Json;
using mcp::Param;
using mcp::ParamType;
using mcp::RequestContext;

// What each tool does to its session's other calls. Reads run together. Writes (the store, the
// bindings, the DevOps board) run once every call sent before them has finished, so they act in
// the order sent. A call that changes what the session's later calls act on (its project or
// environment, or the server's default project or settings, which every session without a choice
// of its own follows) also holds every call sent after it until it has finished.
constexpr CallEffect reads = CallEffect::Read;
constexpr CallEffect writes = CallEffect::Write;
constexpr CallEffect changes_scope = CallEffect::ScopeChange;

// With neither a default nor nullable set, the argument is required and null is not a value for
// it.
Param text(std::string name) { return Param{.name = std::move(name), .type = ParamType::String}; }
// The null default is what lets a caller leave the argument out; nullable alone, as in
// nullable_object, still requires it to be sent. Read it with optional_text_arg, since text_arg
// cannot take a null.
Param optional_text(std::string name) {
  return Param{.name = std::move(name), .type = ParamType::String, .nullable = true, .default_value = nullptr};
}
Param optional_integer(std::string name) {
  return Param{.name = std::move(name), .type = ParamType::Integer, .nullable = true, .default_value = nullptr};
}
// Not nullable, so an omitted argument becomes `default_value` and the handler can read a plain
// integer without a null check.
Param integer(std::string name, std::int64_t default_value) {
  return Param{.name = std::move(name), .type = ParamType::Integer, .default_value = default_value};
}
// A count or span below `minimum` means nothing the tool could answer, so it is refused rather
// than answered as if it were valid.
Param integer_at_least(std::string name, std::int64_t default_value, std::int64_t minimum) {
  // The default does not pass through the minimum here, so pick one that meets it, as 50 with
  // minimum 1 does for the limit of list_devops.
  Param param = integer(std::move(name), default_value);
  param.minimum = minimum;
  return param;
}
// An omitted flag reads as false, so a call that leaves out `confirm` or `confirm_structural`
// arrives as not confirmed.
Param flag(std::string name) {
  return Param{.name = std::move(name), .type = ParamType::Boolean, .default_value = false};
}
// The default is a real string rather than null, so the handler reads it with text_arg and cannot
// tell an omitted argument from the default sent on purpose.
Param text_or(std::string name, std::string default_value) {
  return Param{.name = std::move(name), .type = ParamType::String, .default_value = std::move(default_value)};
}
Param optional_object(std::string name) {
  return Param{.name = std::move(name), .type = ParamType::Object, .nullable = true, .default_value = nullptr};
}
// A required integer: unlike integer() it has no default to fall back on.
Param whole_number(std::string name) { return Param{.name = std::move(name), .type = ParamType::Integer}; }
// Required, but null is a value (it stands for an empty map).
Param nullable_object(std::string name) {
  return Param{.name = std::move(name), .type = ParamType::Object, .nullable = true};
}

// at() throws when the key is absent, so `name` must match a declared parameter letter for letter,
// and a parameter with a default must already be filled in by the time its handler runs. A
// misspelt name still compiles and fails only when the tool is called.
std::string text_arg(const Json& args, const char* name) { return args.at(name).get<std::string>(); }
std::optional<std::string> optional_text_arg(const Json& args, const char* name) {
  const Json& value = args.at(name);
  // Only null becomes nullopt; a string of length zero stays a present value. The second branch
  // spells out the optional type because nullopt and a plain string have no common type for the
  // conditional.
  return value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
}
std::optional<std::int64_t> optional_integer_arg(const Json& args, const char* name) {
  const Json& value = args.at(name);
  // Zero is kept as a present value: a `k` of 0 reaches the tool as 0, a `k` of null as nullopt.
  return value.is_null() ? std::nullopt : std::optional<std::int64_t>(value.get<std::int64_t>());
}
std::int64_t integer_arg(const Json& args, const char* name) { return args.at(name).get<std::int64_t>(); }
std::optional<Json> optional_object_arg(const Json& args, const char* name) {
  const Json& value = args.at(name);
  // Copies the object, so the result does not depend on `args` staying alive. An object without
  // members is still present, unlike null.
  return value.is_null() ? std::nullopt : std::optional<Json>(value);
}

// Arguments naming a stored thing (an id, a path, a project): none that exists is longer, so a
// longer one is refused before anything is looked up, and never echoed back.
constexpr std::size_t MAX_ID_BYTES = 4096;
// Compared by whole name, so `project` is covered and `project_name` is not. A new tool whose
// argument names a stored thing gets the bound only if it reuses one of these names or adds its
// own here.
constexpr std::string_view ID_ARGUMENTS[] = {"bug_id",  "doc_id",  "edge_type", "environment", "from_id",
                                             "node_id", "parent_id", "path",    "project",     "spec_id",
                                             "to_id",   "work_item_id"};

std::vector<Param> with_id_bounds(std::vector<Param> params) {
  for (Param& param : params) {
    const bool names_a_thing = std::find(std::begin(ID_ARGUMENTS), std::end(ID_ARGUMENTS), param.name) !=
                               std::end(ID_ARGUMENTS);
    // A limit already set on the parameter wins, and other types are left alone. For get_spec,
    // `spec_id` gets 4096, so an id of 4096 bytes passes and one of 4097 is refused; the
    // `question` of query_specs gets no limit here. Nullable strings such as `parent_id` in
    // list_devops are bounded too, since only type and name are looked at.
    if (param.type == ParamType::String && names_a_thing && !param.max_bytes) param.max_bytes = MAX_ID_BYTES;
  }
  return params;
}

}  // namespace

mcp::ServerInfo server_info() {
  return mcp::ServerInfo{.name = std::string(SERVER_NAME), .version = tovik::version(),
                         .instructions = std::string(INSTRUCTIONS)};
}

// Handlers stay in the server after this function returns and keep a pointer to `state`, so
// `state` must outlive the server and must not move.
void register_tools(mcp::Server& server, ServerState& state) {
  namespace d = descriptions;
  ServerState* s = &state;
  // The one way into the server's table: add_writer ends here too, so with_id_bounds reaches the
  // parameters of reading and writing tools alike. It holds `server` by reference and is used only
  // during this call, never inside a handler.
  const auto add = [&server](std::string_view name, CallEffect effect, std::string_view description,
                             std::vector<Param> params, mcp::ToolHandler handler) {
    server.add_tool(mcp::Tool{.name = std::string(name),
                              .description = std::string(description),
                              .params = with_id_bounds(std::move(params)),
                              .handler = std::move(handler),
                              .effect = effect});
  };
  // A tool that writes the store, or the settings and bindings it is used with. On a copied home
  // such a call is refused before it looks at anything, so nothing reaches the original's store.
  const auto add_writer = [&add, s](std::string_view name, CallEffect effect, std::string_view description,
                                    std::vector<Param> params, mcp::ToolHandler handler) {
    // The wrapper owns a string copy of the name and the moved handler, because it runs long after
    // these arguments are gone.
    add(name, effect, description, std::move(params),
        [s, name = std::string(name), handler = std::move(handler)](const Json& a, const RequestContext& c) {
          // Asked at each call rather than once at registration, and before the handler reads an
          // argument. An empty optional lets the call go on; otherwise its value becomes the
          // `error` member of the refusal.
          if (const auto refusal = s->stray_store_refusal(name)) throw mcp::ToolRefusal(Json{{"error", *refusal}});
          try {
            // Only ProjectGone is turned into a refusal here; other exceptions leave the wrapper
            // as they were thrown.
            return handler(a, c);
          } catch (const config::ProjectGone& gone) {
            // Dropped while the call ran: its store refused the write, whichever tool made it.
            throw mcp::ToolRefusal(Json{{"error", session_project_gone(gone.slug(), false, "written")}});
          }
        });
  };

  // The parameter list is matched to the readers by name, not by position. An omitted `k` or
  // `lifecycle` reaches query_specs as nullopt, so no result count is chosen at this level.
  add("query_specs", reads, d::query_specs,
      {text("question"), optional_integer("k"), optional_text("lifecycle"), flag("expand_graph")},
      [s](const Json& a, const RequestContext& c) {
        return query_specs(*s, c, text_arg(a, "question"), optional_integer_arg(a, "k"),
                           optional_text_arg(a, "lifecycle"), a.at("expand_graph").get<bool>());
      });
  // The one handler that does not pass its request context on, so tovik_docs is told nothing about
  // the calling session. Its `k` has a fixed default of 5, where the other searches hand over
  // nullopt.
  add("tovik_docs", reads, d::tovik_docs, {text("question"), integer("k", 5)},
      [s](const Json& a, const RequestContext&) {
        return tovik_docs(*s, text_arg(a, "question"), a.at("k").get<std::int64_t>());
      });
  add("get_spec", reads, d::get_spec, {text("spec_id")},
      [s](const Json& a, const RequestContext& c) { return get_spec(*s, c, text_arg(a, "spec_id")); });
  add("query_code", reads, d::query_code, {text("question"), optional_integer("k"), optional_text("language")},
      [s](const Json& a, const RequestContext& c) {
        return query_code(*s, c, text_arg(a, "question"), optional_integer_arg(a, "k"),
                          optional_text_arg(a, "language"));
      });
  add("get_code", reads, d::get_code, {text("path")},
      [s](const Json& a, const RequestContext& c) { return get_code(*s, c, text_arg(a, "path")); });
  // A call with only a question arrives as axis "specs" and `k` nullopt.
  add("answer", reads, d::answer, {text("question"), text_or("axis", "specs"), optional_integer("k")},
      [s](const Json& a, const RequestContext& c) {
        return answer(*s, c, text_arg(a, "question"), text_arg(a, "axis"), optional_integer_arg(a, "k"));
      });
  add("query_bugs", reads, d::query_bugs, {text("symptom"), optional_integer("k"), flag("expand_graph")},
      [s](const Json& a, const RequestContext& c) {
        return query_bugs(*s, c, text_arg(a, "symptom"), optional_integer_arg(a, "k"),
                          a.at("expand_graph").get<bool>());
      });
  add("get_bug", reads, d::get_bug, {text("bug_id")},
      [s](const Json& a, const RequestContext& c) { return get_bug(*s, c, text_arg(a, "bug_id")); });
  add("query_devops", reads, d::query_devops,
      {text("question"), optional_integer("k"), optional_text("state"), optional_text("work_item_type"),
       flag("expand_graph")},
      [s](const Json& a, const RequestContext& c) {
        return query_devops(*s, c, text_arg(a, "question"), optional_integer_arg(a, "k"),
                            optional_text_arg(a, "state"), optional_text_arg(a, "work_item_type"),
                            a.at("expand_graph").get<bool>());
      });
  // A limit of 0 is refused here, whereas recent_devops below accepts 0 for both of its numbers
  // and refuses only negative ones.
  add("list_devops", reads, d::list_devops,
      {optional_text("state"), optional_text("work_item_type"), optional_text("parent_id"),
       integer_at_least("limit", 50, 1)},
      [s](const Json& a, const RequestContext& c) {
        return list_devops(*s, c, optional_text_arg(a, "state"), optional_text_arg(a, "work_item_type"),
                           optional_text_arg(a, "parent_id"), integer_arg(a, "limit"));
      });
  add("recent_devops", reads, d::recent_devops, {integer_at_least("hours", 24, 0), integer_at_least("limit", 50, 0)},
      [s](const Json& a, const RequestContext& c) {
        return recent_devops(*s, c, integer_arg(a, "hours"), integer_arg(a, "limit"));
      });
  // Work item ids travel as text in this tool and in the DevOps writers, while the `root_id` of
  // link_devops is an integer.
  add("get_devops_item", reads, d::get_devops_item, {text("work_item_id")},
      [s](const Json& a, const RequestContext& c) { return get_devops_item(*s, c, text_arg(a, "work_item_id")); });
  // `depth` has a default but no declared minimum, and `direction` is free text in the table, so
  // their accepted values are not stated in this entry.
  add("graph_neighbors", reads, d::graph_neighbors,
      {text("node_id"), optional_text("edge_type"), text_or("direction", "both"), integer("depth", 1)},
      [s](const Json& a, const RequestContext& c) {
        return graph_neighbors(*s, c, text_arg(a, "node_id"), optional_text_arg(a, "edge_type"),
                               text_arg(a, "direction"), integer_arg(a, "depth"));
      });
  // Both ends are required and fall under the id bound; `max_depth` starts at 1, so 0 is refused
  // before graph_path is called.
  add("graph_path", reads, d::graph_path, {text("from_id"), text("to_id"), integer_at_least("max_depth", 3, 1)},
      [s](const Json& a, const RequestContext& c) {
        return graph_path(*s, c, text_arg(a, "from_id"), text_arg(a, "to_id"), integer_arg(a, "max_depth"));
      });
  add("graph_subgraph", reads, d::graph_subgraph, {text("node_id"), integer("depth", 2)},
      [s](const Json& a, const RequestContext& c) {
        return graph_subgraph(*s, c, text_arg(a, "node_id"), integer_arg(a, "depth"));
      });
  add("get_graph_node", reads, d::get_graph_node, {text("node_id")},
      [s](const Json& a, const RequestContext& c) { return get_graph_node(*s, c, text_arg(a, "node_id")); });
  add("graph_stats", reads, d::graph_stats, {}, [s](const Json&, const RequestContext& c) { return graph_stats(*s, c); });
  // Marked as a read, so an audit may run alongside searches and other audits of the same session.
  add("audit_spec", reads, d::audit_spec, {text("spec_id"), flag("deep"), optional_text("model")},
      [s](const Json& a, const RequestContext& c) {
        return audit_spec(*s, c, text_arg(a, "spec_id"), a.at("deep").get<bool>(), optional_text_arg(a, "model"));
      });
  add("audit_spec_behavior", reads, d::audit_spec_behavior, {text("spec_id"), optional_text("model")},
      [s](const Json& a, const RequestContext& c) {
        return audit_spec_behavior(*s, c, text_arg(a, "spec_id"), optional_text_arg(a, "model"));
      });
  add("audit_implemented_specs", reads, d::audit_implemented_specs, {},
      [s](const Json&, const RequestContext& c) { return audit_implemented_specs(*s, c); });
  add("list_runtime_config", reads, d::list_runtime_config, {},
      [s](const Json&, const RequestContext& c) { return list_runtime_config(*s, c); });
  // The one entry that is both a writer and a scope change: it can be refused on a copied home,
  // and calls sent after it wait until the new setting is in place. `value` is text whatever the
  // setting holds, so a number is sent as a string.
  add_writer("set_runtime_config", changes_scope, d::set_runtime_config, {text("key"), text("value"), flag("confirm_structural")},
      [s](const Json& a, const RequestContext& c) {
        return set_runtime_config(*s, c, text_arg(a, "key"), text_arg(a, "value"),
                                  a.at("confirm_structural").get<bool>());
      });
  add_writer("propose_memory", writes, d::propose_memory,
      {text("axis"), text("doc_id"), text("title"), text("body"),
       Param{.name = "metadata", .type = ParamType::Object, .nullable = true, .default_value = nullptr}},
      [s](const Json& a, const RequestContext& c) {
        // Does by hand what optional_object_arg does: null becomes nullopt, and an object without
        // members is passed on as present.
        const Json& metadata = a.at("metadata");
        return propose_memory(*s, c, text_arg(a, "axis"), text_arg(a, "doc_id"), text_arg(a, "title"),
                              text_arg(a, "body"), metadata.is_null() ? std::nullopt : std::optional<Json>(metadata));
      });
  // Registered through plain add, like the other reads, so it still answers where add_writer would
  // refuse.
  add("tovik_info", reads, d::tovik_info, {}, [s](const Json&, const RequestContext& c) { return tovik_info(*s, c); });
  // A write but not a scope change: in the order query, flush, query, the flush waits for the
  // first query, but the second need not wait for the flush. Here `axis` has no default, unlike in
  // the ingest tools, so the caller must name what is flushed.
  add_writer("flush_axis", writes, d::flush_axis, {text("axis")},
      [s](const Json& a, const RequestContext& c) { return flush_axis(*s, c, text_arg(a, "axis")); });
  add_writer("rollback_zone", writes, d::rollback_zone, {text("zone")},
      [s](const Json& a, const RequestContext& c) { return rollback_zone(*s, c, text_arg(a, "zone")); });
  add("list_projects", reads, d::list_projects, {},
      [s](const Json&, const RequestContext& c) { return list_projects(*s, c); });
  // As a scope change it holds back later calls, so a query sent straight after it acts on the new
  // project and not the old one. It skips add_writer and so is not stopped by the copied-home
  // check.
  add("use_project", changes_scope, d::use_project, {text("project")},
      [s](const Json& a, const RequestContext& c) { return use_project(*s, c, text_arg(a, "project")); });
  // Needs the same ordering as use_project, since later calls follow the chosen environment.
  add("use_environment", changes_scope, d::use_environment, {text("environment")},
      [s](const Json& a, const RequestContext& c) { return use_environment(*s, c, text_arg(a, "environment")); });
  // Writes only the working folder's .env, never the store: it runs on a copied home too.
  add("default_project", changes_scope, d::default_project, {optional_text("project")},
      [s](const Json& a, const RequestContext& c) { return default_project(*s, c, optional_text_arg(a, "project")); });
  // `project` and `root_id` have no defaults, so a link is never made from a guessed project or
  // root; an omitted `org` or `project_name` arrives as nullopt.
  add_writer("link_devops", writes, d::link_devops,
      {text("project"), whole_number("root_id"), optional_text("org"), optional_text("project_name"),
       integer("interval", 3600), text_or("location", "cloud")},
      [s](const Json& a, const RequestContext& c) {
        return link_devops(*s, c, text_arg(a, "project"), a.at("root_id").get<std::int64_t>(),
                           optional_text_arg(a, "org"), optional_text_arg(a, "project_name"),
                           a.at("interval").get<std::int64_t>(), text_arg(a, "location"));
      });
  add_writer("link_source", writes, d::link_source,
      {text("project"), text("kind"), nullable_object("config"), integer("interval", 3600),
       text_or("location", "cloud")},
      [s](const Json& a, const RequestContext& c) {
        // `config` goes on as raw JSON, null included, so link_source itself must handle null;
        // elsewhere optional objects are turned into nullopt first.
        return link_source(*s, c, text_arg(a, "project"), text_arg(a, "kind"), a.at("config"),
                           a.at("interval").get<std::int64_t>(), text_arg(a, "location"));
      });
  add_writer("link_code", writes, d::link_code, {text("project"), text("path"), integer("interval", 3600)},
      [s](const Json& a, const RequestContext& c) {
        return link_code(*s, c, text_arg(a, "project"), text_arg(a, "path"), a.at("interval").get<std::int64_t>());
      });
  // The three DevOps writers share this shape: `source` falls back to "manual" and `confirm` to
  // false, and the flag is passed down rather than tested here, so acting on it is up to the
  // called function.
  add_writer("devops_add_comment", writes, d::devops_add_comment,
      {text("work_item_id"), text("text"), text_or("source", "manual"), flag("confirm")},
      [s](const Json& a, const RequestContext& c) {
        return devops_add_comment(*s, c, text_arg(a, "work_item_id"), text_arg(a, "text"), text_arg(a, "source"),
                                  a.at("confirm").get<bool>());
      });
  add_writer("devops_update_state", writes, d::devops_update_state,
      {text("work_item_id"), text("new_state"), text_or("source", "manual"), flag("confirm")},
      [s](const Json& a, const RequestContext& c) {
        return devops_update_state(*s, c, text_arg(a, "work_item_id"), text_arg(a, "new_state"),
                                   text_arg(a, "source"), a.at("confirm").get<bool>());
      });
  // `parent_id` is required here, though it is an optional filter in list_devops. `description`
  // has a string default instead of null, which is why text_arg can read it.
  add_writer("devops_create_task", writes, d::devops_create_task,
      {text("parent_id"), text("title"), text_or("description", ""), text_or("source", "manual"),
       flag("confirm")},
      [s](const Json& a, const RequestContext& c) {
        return devops_create_task(*s, c, text_arg(a, "parent_id"), text_arg(a, "title"), text_arg(a, "description"),
                                  text_arg(a, "source"), a.at("confirm").get<bool>());
      });
  add("list_sources", reads, d::list_sources, {}, [s](const Json&, const RequestContext& c) { return list_sources(*s, c); });
  // Both `project` and `kind` must be given, so leaving one out cannot widen the call to several
  // links.
  add_writer("unlink_source", writes, d::unlink_source, {text("project"), text("kind")},
      [s](const Json& a, const RequestContext& c) {
        return unlink_source(*s, c, text_arg(a, "project"), text_arg(a, "kind"));
      });
  // A sync runs child processes and can take a while, so its project may be dropped meanwhile; if
  // that surfaces as ProjectGone, add_writer turns it into a refusal.
  add_writer("sync_source", writes, d::sync_source, {text("project"), text("kind")},
      [s](const Json& a, const RequestContext& c) {
        return sync_source(*s, c, text_arg(a, "project"), text_arg(a, "kind"));
      });
  // Only `text` is required. A call with nothing else arrives as axis "specs" with `doc_id`,
  // `title` and `metadata` all nullopt.
  add_writer("ingest_document", writes, d::ingest_document,
      {text("text"), text_or("axis", "specs"), optional_text("doc_id"), optional_text("title"),
       optional_object("metadata")},
      [s](const Json& a, const RequestContext& c) {
        return ingest_document(*s, c, text_arg(a, "text"), text_arg(a, "axis"), optional_text_arg(a, "doc_id"),
                               optional_text_arg(a, "title"), optional_object_arg(a, "metadata"));
      });
  // `path` falls under the id bound of 4096 bytes, and `full` must be asked for, since an omitted
  // flag is false.
  add_writer("ingest_path", writes, d::ingest_path, {text("path"), text_or("axis", "specs"), flag("full")},
      [s](const Json& a, const RequestContext& c) {
        return ingest_path(*s, c, text_arg(a, "path"), text_arg(a, "axis"), a.at("full").get<bool>());
      });
}

}  // namespace tovik::server
