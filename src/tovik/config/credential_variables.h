#pragma once
// The environment variables that hold the server's own credentials. Each is read from the real
// environment alone; a child that needs none of them (the DevOps exporter) starts without them.

#include <array>
#include <string_view>

namespace tovik::config {

// The server's API keys (read, admin), the connection strings of the grant table and of the
// snapshot store, the language-model tokens and keys, and the secret of its Azure identity.
inline constexpr std::array<std::string_view, 10> SERVER_CREDENTIAL_VARIABLES = {
    "TOVIK_API_KEYS",       "TOVIK_ADMIN_API_KEYS", "TOVIK_AUTHZ_CONNECTION_STRING", "TOVIK_SNAPSHOT_CONNECTION_STRING",
    "TOVIK_GHMODELS_TOKEN", "GH_TOKEN",             "GITHUB_TOKEN",                  "TOVIK_AZURE_OPENAI_KEY",
    "AZURE_OPENAI_API_KEY", "AZURE_CLIENT_SECRET"};

}  // namespace tovik::config
