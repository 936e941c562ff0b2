#include "tovik/server/tool_table.h"

#include <cstdint>
#include <optional>
#include <string>

#include "tovik/auth/context.h"
#include "tovik/server/info_tool.h"
#include "tovik/server/retrieval_tools.h"
#include "tovik/server/scope_tools.h"
#include "tovik/server/texts.h"
#include "tovik/version.h"

namespace tovik::server {
namespace {

using mcp::Json;
using mcp::Param;
using mcp::ParamType;
using mcp::RequestContext;

Param text(std::string name) { return Param{.name = std::move(name), .type = ParamType::String}; }
Param optional_text(std::string name) {
  return Param{.name = std::move(name), .type = ParamType::String, .nullable = true, .default_value = nullptr};
}
Param optional_integer(std::string name) {
  return Param{.name = std::move(name), .type = ParamType::Integer, .nullable = true, .default_value = nullptr};
}
Param integer(std::string name, std::int64_t default_value) {
  return Param{.name = std::move(name), .type = ParamType::Integer, .default_value = default_value};
}
Param flag(std::string name) {
  return Param{.name = std::move(name), .type = ParamType::Boolean, .default_value = false};
}

std::string text_arg(const Json& args, const char* name) { return args.at(name).get<std::string>(); }
std::optional<std::string> optional_text_arg(const Json& args, const char* name) {
  const Json& value = args.at(name);
  return value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
}
std::optional<std::int64_t> optional_integer_arg(const Json& args, const char* name) {
  const Json& value = args.at(name);
  return value.is_null() ? std::nullopt : std::optional<std::int64_t>(value.get<std::int64_t>());
}

}  // namespace

mcp::ServerInfo server_info() {
  return mcp::ServerInfo{.name = std::string(SERVER_NAME), .version = tovik::version(),
                         .instructions = std::string(INSTRUCTIONS)};
}

void register_tools(mcp::Server& server, ServerState& state) {
  namespace d = descriptions;
  ServerState* s = &state;
  // Every handler runs with its caller bound, for code that reads the caller without the context.
  const auto add = [&server, s](std::string_view name, std::string_view description, std::vector<Param> params,
                                mcp::ToolHandler handler) {
    auto bound = [s, handler = std::move(handler)](const Json& args, const RequestContext& context) {
      const auth::RequestBinding caller(context, s->anonymous_owner());
      return handler(args, context);
    };
    server.add_tool(mcp::Tool{.name = std::string(name), .description = std::string(description),
                              .params = std::move(params), .handler = std::move(bound)});
  };

  add("query_specs", d::query_specs,
      {text("question"), optional_integer("k"), optional_text("lifecycle"), flag("expand_graph")},
      [s](const Json& a, const RequestContext& c) {
        return query_specs(*s, c, text_arg(a, "question"), optional_integer_arg(a, "k"),
                           optional_text_arg(a, "lifecycle"), a.at("expand_graph").get<bool>());
      });
  add("tovik_docs", d::tovik_docs, {text("question"), integer("k", 5)},
      [s](const Json& a, const RequestContext&) {
        return tovik_docs(*s, text_arg(a, "question"), a.at("k").get<std::int64_t>());
      });
  add("get_spec", d::get_spec, {text("spec_id")},
      [s](const Json& a, const RequestContext& c) { return get_spec(*s, c, text_arg(a, "spec_id")); });
  add("query_code", d::query_code, {text("question"), optional_integer("k"), optional_text("language")},
      [s](const Json& a, const RequestContext& c) {
        return query_code(*s, c, text_arg(a, "question"), optional_integer_arg(a, "k"),
                          optional_text_arg(a, "language"));
      });
  add("get_code", d::get_code, {text("path")},
      [s](const Json& a, const RequestContext& c) { return get_code(*s, c, text_arg(a, "path")); });
  add("query_bugs", d::query_bugs, {text("symptom"), optional_integer("k"), flag("expand_graph")},
      [s](const Json& a, const RequestContext& c) {
        return query_bugs(*s, c, text_arg(a, "symptom"), optional_integer_arg(a, "k"),
                          a.at("expand_graph").get<bool>());
      });
  add("get_bug", d::get_bug, {text("bug_id")},
      [s](const Json& a, const RequestContext& c) { return get_bug(*s, c, text_arg(a, "bug_id")); });
  add("query_devops", d::query_devops,
      {text("question"), optional_integer("k"), optional_text("state"), optional_text("work_item_type"),
       flag("expand_graph")},
      [s](const Json& a, const RequestContext& c) {
        return query_devops(*s, c, text_arg(a, "question"), optional_integer_arg(a, "k"),
                            optional_text_arg(a, "state"), optional_text_arg(a, "work_item_type"),
                            a.at("expand_graph").get<bool>());
      });
  add("get_devops_item", d::get_devops_item, {text("work_item_id")},
      [s](const Json& a, const RequestContext& c) { return get_devops_item(*s, c, text_arg(a, "work_item_id")); });
  add("tovik_info", d::tovik_info, {}, [s](const Json&, const RequestContext& c) { return tovik_info(*s, c); });
  add("list_projects", d::list_projects, {},
      [s](const Json&, const RequestContext& c) { return list_projects(*s, c); });
  add("use_project", d::use_project, {text("project")},
      [s](const Json& a, const RequestContext& c) { return use_project(*s, c, text_arg(a, "project")); });
  add("use_environment", d::use_environment, {text("environment")},
      [s](const Json& a, const RequestContext& c) { return use_environment(*s, c, text_arg(a, "environment")); });
  add("default_project", d::default_project, {optional_text("project")},
      [s](const Json& a, const RequestContext& c) { return default_project(*s, c, optional_text_arg(a, "project")); });
}

}  // namespace tovik::server
