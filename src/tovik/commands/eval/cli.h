#pragma once

// The tovik-eval command line: `run` scores the live retrieval of the configured project and
// environment against a golden set (optionally gated with --fail-under), `compare` sets the
// overall means of two stored reports side by side without touching settings, store or models.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tovik/eval/harness.h"
#include "tovik/util/argparse.h"

namespace tovik::eval {

// What `run` calls to reach the live system; tests replace it.
struct EvalCliDeps {
  std::function<Retriever()> system_retriever{};
};

namespace detail {

util::argparse::ArgumentParser _build_parser();

}  // namespace detail

// Runs the command with the arguments after the program name; returns the exit status.
int main(const std::vector<std::string>& argv, const EvalCliDeps& deps = {});

}  // namespace tovik::eval
