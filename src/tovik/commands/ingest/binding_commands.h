#pragma once
// The source-binding commands and `set-default`.

#include "tovik/commands/ingest/scope.h"

namespace tovik::cli {

namespace detail {

int _cmd_link_code(const Args& args);
int _cmd_link_devops(const Args& args);
// 0 when a binding was removed, 1 when there was none.
int _cmd_unlink(const Args& args);
int _cmd_bindings(const Args& args);
int _cmd_set_default(const Args& args);

}  // namespace detail

}  // namespace tovik::cli
