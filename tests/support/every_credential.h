#pragma once
// Every credential a child process could be handed, each set in this process's environment to a
// value of its own while the object lives: the server's list (util::credentials::SERVER_CREDENTIAL_VARIABLES),
// the shared DevOps token and two projects' tokens. Tests read back which of them a stand-in child
// held and check that none of their secret values reaches what they assert on.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tovik/util/credentials.h"
#include "tovik/util/env.h"

namespace tovik::testing {

class EveryCredentialSet {
 public:
  // The snapshot store's connection string, with its account key (ACCOUNT_KEY) inside.
  static constexpr const char* ACCOUNT_KEY = "c25hcGtleQ==";
  // The projects whose DevOps tokens are set.
  static constexpr const char* OWN_TOKEN = "AZURE_DEVOPS_PAT_ACME";
  static constexpr const char* OTHER_TOKEN = "AZURE_DEVOPS_PAT_OTHER";

  EveryCredentialSet() {
    for (const auto& credential : util::credentials::SERVER_CREDENTIAL_VARIABLES) names_.emplace_back(credential.name);
    names_.insert(names_.end(), {"AZURE_DEVOPS_PAT", OWN_TOKEN, OTHER_TOKEN});
    for (const auto& name : names_) set_.push_back(std::make_unique<util::env::ScopedVar>(name, value_of(name)));
  }

  static std::string value_of(const std::string& name) {
    if (name == "TOVIK_SNAPSHOT_CONNECTION_STRING") {
      return std::string("DefaultEndpointsProtocol=http;AccountName=acct;AccountKey=") + ACCOUNT_KEY +
             ";BlobEndpoint=http://127.0.0.1:9/acct";
    }
    return "secret-of-" + name;
  }

  // Every variable set.
  const std::vector<std::string>& names() const { return names_; }

  // The credentials among the variables of a listing in `env`'s form (NAME=value lines).
  std::set<std::string> held(const std::string& listing) const {
    std::set<std::string> held;
    for (const auto& name : names_) {
      if (("\n" + listing).find("\n" + name + "=") != std::string::npos) held.insert(name);
    }
    return held;
  }

  // A shell command that prints every value, one per line.
  std::string print_all() const {
    std::string line = "printf '%s\\n'";
    for (const auto& name : names_) line += " '" + value_of(name) + "'";
    return line;
  }

  // The values that are secrets: all but where a secret is found (a file, a local endpoint), plus
  // the snapshot store's account key on its own; none of the variables `unset` (a process that
  // was not given them cannot know them).
  std::vector<std::string> secrets(const std::set<std::string>& unset = {}) const {
    std::vector<std::string> values;
    for (const auto& name : names_) {
      if (!locator(name) && !unset.contains(name)) values.push_back(value_of(name));
    }
    if (!unset.contains("TOVIK_SNAPSHOT_CONNECTION_STRING")) values.emplace_back(ACCOUNT_KEY);
    return values;
  }

  // The first of secrets(unset) that `text` holds, or "" when it holds none.
  std::string leaked_in(const std::string& text, const std::set<std::string>& unset = {}) const {
    for (const auto& secret : secrets(unset)) {
      if (text.find(secret) != std::string::npos) return secret;
    }
    return "";
  }

 private:
  static bool locator(const std::string& name) {
    for (const auto& credential : util::credentials::SERVER_CREDENTIAL_VARIABLES) {
      if (credential.name == name) return credential.value == util::credentials::CredentialValue::Locator;
    }
    return false;
  }

  std::vector<std::string> names_;
  std::vector<std::unique_ptr<util::env::ScopedVar>> set_;
};

}  // namespace tovik::testing
