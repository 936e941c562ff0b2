#include "tovik/config/credential_variables.h"

#include <algorithm>

#include "tovik/util/env.h"
#include "tovik/util/text_list.h"

namespace tovik::config {

bool is_server_credential(std::string_view name) {
  return std::any_of(SERVER_CREDENTIAL_VARIABLES.begin(), SERVER_CREDENTIAL_VARIABLES.end(),
                     [&](const CredentialVariable& variable) { return variable.name == name; });
}

bool is_devops_token(std::string_view name) {
  return name == SHARED_DEVOPS_TOKEN_VARIABLE || name.starts_with(DEVOPS_TOKEN_PREFIX);
}

std::vector<std::string> configured_credentials() {
  std::vector<std::string> values;
  for (const auto& [name, value] : util::env::snapshot()) {
    if (value.empty()) continue;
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
      case CredentialValue::Locator: break;
    }
  }
  return values;
}

}  // namespace tovik::config
