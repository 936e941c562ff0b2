#pragma once
// Runs one of the system's commands as an operator would from a shell: with every credential this
// test process holds. A child of util::process starts without them unless they are handed back,
// so a test that sets a credential in its own environment hands it on through here.

#include <string>
#include <vector>

#include "tovik/util/credentials.h"
#include "tovik/util/env.h"
#include "tovik/util/process.h"

namespace tovik::testing {

// util::process::run with this process's credentials handed back first, so that the overrides of
// `options` still decide (one that removes a credential removes it).
inline util::process::RunResult operator_run(const std::vector<std::string>& argv,
                                             util::process::RunOptions options = {}) {
  decltype(options.env) env;
  for (auto& [name, value] : util::env::snapshot()) {
    if (util::credentials::is_withheld(name, value)) env.emplace_back(name, std::move(value));
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  options.env = std::move(env);
  return util::process::run(argv, options);
}

}  // namespace tovik::testing
