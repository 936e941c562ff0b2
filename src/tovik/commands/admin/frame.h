#pragma once
// The tovik-admin command line: its constants, its logger, its parser
// (fifteen sub-commands, each bound to its handler) and its entry.

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/config/registry.h"
#include "tovik/util/argparse.h"
#include "tovik/util/log.h"

namespace tovik::admin {

using Args = util::argparse::Namespace;

using config::HELP_PROJECT;

// The graph vocabulary graph-check compares against (its own copy).
inline constexpr std::array<std::string_view, 8> _CANONICAL_NODE_TYPES = {"Adr",  "Spec",   "Epic", "Bug",
                                                                           "File", "Person", "Area", "WorkItem"};
inline constexpr std::array<std::string_view, 11> _CANONICAL_EDGE_TYPES = {
    "fixes",    "blocks",    "references",   "touches",    "parent_of", "depends_on",
    "blocked_by", "mentions", "derives_from", "implements", "affects"};

// The tool's single logger, "tovik-admin".
util::log::Logger& logger();

namespace detail {

// The (project, environment) a sub-command names, as settings values: the
// project of `slug` (or --project) and --env, each when given and not empty.
std::map<std::string, std::string, std::less<>> _scope_values(const Args& args);

// The parser of "tovik-admin": the fifteen sub-commands in their order.
util::argparse::ArgumentParser _build_parser();

}  // namespace detail

// Runs one sub-command with `argv` (the arguments after the program name) and
// returns its status: the handler's 0, 1 or 2; 2 for a usage error; 0 after
// help; 1 with a one-line message when an error escapes the handler.
int main(const std::vector<std::string>& argv);

}  // namespace tovik::admin
