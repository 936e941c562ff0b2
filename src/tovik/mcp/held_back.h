#pragma once

#include <string>
#include <string_view>

#include "tovik/mcp/call_lane.h"

namespace tovik::mcp {

// What a call answers when it was placed behind a scope change that did not take effect as sent,
// and so must not act: each of its requests gets this text, whatever road the call came by.

// The scope change (`tool`) ran and failed with `error`, or was refused before it ran.
std::string behind_failed(std::string_view tool, std::string_view error);
// The client cancelled the scope change before it ran.
std::string behind_cancelled();
// The scope change's caller was refused as its turn came (`why`: "HTTP 403").
std::string behind_refused(std::string_view why);
// The server turned the scope change (`requests`) away for want of room, in all or in its caller's share.
std::string behind_turned_away(const RequestIds& requests, bool callers_share);

}  // namespace tovik::mcp
