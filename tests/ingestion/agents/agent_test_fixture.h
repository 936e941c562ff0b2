#pragma once
// The fixture the agent tests share: files written below a temporary source
// folder and a scripted runner.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/scripted_runner.h"
#include "support/temp_dir.h"
#include "tovik/util/fs.h"

namespace tovik::testing {

class AgentTest : public ::testing::Test {
 protected:
  void write(const std::string& relative, const std::string& content) { dir_.write(relative, content); }
  // A runner answering each call with the next reply (or failing where the
  // reply starts with "!").
  static std::shared_ptr<ScriptedRunner> runner(const std::vector<std::string>& replies) {
    std::vector<ScriptedRunner::Step> steps;
    for (const auto& r : replies) {
      steps.push_back(r.starts_with("!") ? ScriptedRunner::Step{"", r.substr(1)} : ScriptedRunner::Step{r, {}});
    }
    return std::make_shared<ScriptedRunner>(std::move(steps));
  }

  TempDir dir_;
};

}  // namespace tovik::testing
