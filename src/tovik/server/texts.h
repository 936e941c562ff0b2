#pragma once

// Fixed texts of the memory server: what every client receives at initialisation, the hint for a
// stdio start from a terminal, and the description of each tool as agents read it.

#include <string_view>

namespace tovik::server {

inline constexpr std::string_view SERVER_NAME = "tovik";

// Sent in the initialize reply; no final line break.
extern const std::string_view INSTRUCTIONS;

// Written to stderr when the stdio server is started from an interactive terminal.
extern const std::string_view TTY_USAGE_HINT;

// One text per tool, each ending with a line break and four spaces.
namespace descriptions {
extern const std::string_view query_specs;
extern const std::string_view tovik_docs;
extern const std::string_view get_spec;
extern const std::string_view query_code;
extern const std::string_view get_code;
extern const std::string_view answer;
extern const std::string_view query_bugs;
extern const std::string_view get_bug;
extern const std::string_view query_devops;
extern const std::string_view list_devops;
extern const std::string_view recent_devops;
extern const std::string_view get_devops_item;
extern const std::string_view graph_neighbors;
extern const std::string_view graph_path;
extern const std::string_view graph_subgraph;
extern const std::string_view get_graph_node;
extern const std::string_view graph_stats;
extern const std::string_view list_runtime_config;
extern const std::string_view set_runtime_config;
extern const std::string_view audit_spec;
extern const std::string_view audit_spec_behavior;
extern const std::string_view audit_implemented_specs;
extern const std::string_view tovik_info;
extern const std::string_view list_projects;
extern const std::string_view use_project;
extern const std::string_view use_environment;
extern const std::string_view default_project;
extern const std::string_view link_devops;
extern const std::string_view link_source;
extern const std::string_view link_code;
extern const std::string_view devops_add_comment;
extern const std::string_view devops_update_state;
extern const std::string_view devops_create_task;
extern const std::string_view list_sources;
extern const std::string_view unlink_source;
extern const std::string_view sync_source;
extern const std::string_view ingest_document;
extern const std::string_view ingest_path;
extern const std::string_view propose_memory;
extern const std::string_view flush_axis;
extern const std::string_view rollback_zone;
}  // namespace descriptions

}  // namespace tovik::server
