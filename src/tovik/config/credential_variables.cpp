/*
 * Recognises credential variables by name and gathers their secret values so that masked can
 * redact them from text. configured_credentials walks the environment and lets each table row's
 * CredentialValue decide whether a value is taken whole, split up or left out. Nothing is cached,
 * so each call to masked works from the environment of that moment.
 */
#include "tovik/config/credential_variables.h"

#include <algorithm>

#include "tovik/util/env.h"
#include "tovik/util/text.h"
#include "tovik/util/text_list.h"

namespace tovik::config {

namespace {

// The secret parts of a storage connection string ("AccountName=a;AccountKey=k;..."): its account
// key and its shared access signature, which a message may quote without the rest.
void add_connection_string_secrets(const std::string& value, std::vector<std::string>& values) {
  for (const std::string& part : util::text::split_list(value, {.separator = ";"})) {
    // Only the first '=' separates key from value, so "AccountKey=ab==" yields "ab==" with its
    // trailing padding intact.
    const auto equals = part.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view key = util::text::strip(std::string_view(part).substr(0, equals));
    const std::string_view secret = util::text::strip(std::string_view(part).substr(equals + 1));
    // Key names are compared with exact case, and an empty secret is dropped because it gives
    // nothing to mask.
    if ((key == "AccountKey" || key == "SharedAccessSignature") && !secret.empty()) values.emplace_back(secret);
  }
}

}  // namespace

bool is_server_credential(std::string_view name) {
  return std::any_of(SERVER_CREDENTIAL_VARIABLES.begin(), SERVER_CREDENTIAL_VARIABLES.end(),
                     [&](const CredentialVariable& variable) { return variable.name == name; });
}

bool is_devops_token(std::string_view name) {
  // The prefix ends in an underscore, so "AZURE_DEVOPS_PAT_X" matches while "AZURE_DEVOPS_PATH"
  // does not.
  return name == SHARED_DEVOPS_TOKEN_VARIABLE || name.starts_with(DEVOPS_TOKEN_PREFIX);
}

std::vector<std::string> configured_credentials() {
  std::vector<std::string> values;
  for (const auto& [name, value] : util::env::snapshot()) {
    if (value.empty()) continue;
    // Project tokens have open-ended names that the fixed table cannot list, so they are
    // recognised before the table is searched.
    if (is_devops_token(name)) {
      values.push_back(value);
      continue;
    }
    const auto listed = std::find_if(SERVER_CREDENTIAL_VARIABLES.begin(), SERVER_CREDENTIAL_VARIABLES.end(),
                                     [&](const CredentialVariable& variable) { return variable.name == name; });
    if (listed == SERVER_CREDENTIAL_VARIABLES.end()) continue;
    switch (listed->value) {
      case CredentialValue::Secret: values.push_back(value); break;
      case CredentialValue::SecretList:
        for (auto& key : util::text::split_list(value, {.keep_empty = true})) values.push_back(std::move(key));
        break;
      case CredentialValue::ConnectionString:
        values.push_back(value);
        add_connection_string_secrets(value, values);
        break;
      case CredentialValue::Locator: break;
    }
  }
  return values;
}

std::string masked(std::string text) { return util::text::redact(std::move(text), configured_credentials()); }

}  // namespace tovik::config
