#pragma once

// Inspecting and changing the server's configuration from chat. What may be shown or changed is
// decided by the runtime-configuration categories alone; token-shaped variables are never shown
// with a value and never set here.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tovik/config/settings.h"
#include "tovik/mcp/context.h"
#include "tovik/mcp/tool.h"
#include "tovik/server/state.h"

namespace tovik::server {

// The live value of `key`: its non-empty value in the process environment, else the text form
// of the settings field it names ("True"/"False", decimal numbers, "None"), else "".
std::string current_value_for(std::string_view key, const config::Settings& settings);

// The dotenv file set_runtime_config writes: ".env" of the working directory when it exists as a
// regular file, else the home folder's ".env" (the other file of the settings' dotenv chain).
std::filesystem::path runtime_config_env_file();

// The running settings with only the field of `key` ("TOVIK_TOP_K", or a field name) taken from a
// fresh load of the environment and dotenv files under the server's own scope values: nothing else written there meanwhile (a change
// that waits for a restart above all) reaches the running server. Throws as load_settings does.
std::shared_ptr<const config::Settings> reloaded_settings(const ServerState& state, std::string_view key);

mcp::Json list_runtime_config(ServerState& state, const mcp::RequestContext& context);
// Changes one variable in the dotenv file; a key that is editable now also in the process
// environment and the server's settings. A key that waits for a restart keeps its running value
// in the process environment until then. The server's
// settings are every tenant's, so only a server administrator may change them. Changes run one at
// a time: none loses another's line, and the value the file keeps is the value the server runs
// with (or will run with after the restart).
mcp::Json set_runtime_config(ServerState& state, const mcp::RequestContext& context, const std::string& key,
                             const std::string& value, bool confirm_structural = false);

}  // namespace tovik::server
