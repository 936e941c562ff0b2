#pragma once
// The handlers of tovik-admin's sub-commands. Each takes the parsed arguments
// and returns the exit status (0, 1 or 2); results go to standard output,
// messages through the "tovik-admin" logger.

#include <set>
#include <string>

#include "tovik/commands/admin/frame.h"

namespace tovik::admin {

namespace detail {

// Project registry (registry_commands.cpp).
int _cmd_list(const Args& args);
int _cmd_rename(const Args& args);
int _cmd_drop(const Args& args);
int _cmd_show(const Args& args);

// Memory zones (zone_commands.cpp).
int _cmd_flush(const Args& args);
int _cmd_reset(const Args& args);
int _cmd_rollback(const Args& args);

// Templates, model catalogue, runtime test (model_commands.cpp).
int _cmd_new_spec(const Args& args);
int _cmd_list_models(const Args& args);
int _cmd_test_runtime(const Args& args);

// Graph (graph_commands.cpp).
int _cmd_graph_check(const Args& args);
int _cmd_rebuild_graph(const Args& args);

// Vectors and staged memory (reindex.cpp, promote.cpp), the user guide (seed_help.cpp).
int _cmd_reindex(const Args& args);
int _cmd_promote_memory(const Args& args);
int _cmd_seed_help(const Args& args);

}  // namespace detail

}  // namespace tovik::admin
