/*
 * Plays a language model from a fixed script. Each run() stores its prompt, takes the next step
 * and either returns its reply or throws its error; the mutex keeps those two records in step when
 * several threads call.
 */
#pragma once
// A runner for tests: records every prompt and answers from a script of
// replies or failures, in order (the last entry repeats).

#include "tovik/core/llm_runner.h"
#include "tovik/core/llm_runner.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovik::testing {

class ScriptedRunner : public core::LlmRunner {
 public:
  struct Step {
    std::string reply;
    std::optional<std::string> error;  // when set, run() raises core::CopilotRunnerError with it
  };

  // With an empty script, run() answers every prompt with an empty string. Availability is only
  // reported; run() does not check it.
  explicit ScriptedRunner(std::vector<Step> script = {}, bool available = true)
      : script_(std::move(script)), available_(available) {}

  static ScriptedRunner replying(std::vector<std::string> replies) {
    std::vector<Step> steps;
    for (auto& r : replies) steps.push_back({std::move(r), std::nullopt});
    // Returned as a temporary built in place, since the mutex member makes the class impossible to
    // copy or move.
    return ScriptedRunner(std::move(steps));
  }
  static ScriptedRunner failing(std::string message) { return ScriptedRunner({{"", std::move(message)}}); }

  bool is_available() const override { return available_; }
  std::string describe() const override { return "ScriptedRunner()"; }
  std::string name() const override { return "Scripted runner"; }

  std::string run(const std::string& prompt) override {
    std::lock_guard lock(mutex_);
    // Recorded before the outcome is chosen, so prompts that end in an error are listed too.
    prompts_.push_back(prompt);
    if (script_.empty()) return "";
    // Two steps are used as 0, 1, 1, 1: the index stops at the last one while next_ goes on
    // counting. The empty script is handled above because size() - 1 would wrap around.
    const Step& step = script_[std::min(next_++, script_.size() - 1)];
    if (step.error) throw core::CopilotRunnerError(*step.error);
    return step.reply;
  }

  std::vector<std::string> prompts() const {
    // Returns a copy made under the lock, so the caller can read it while other threads still run
    // prompts.
    std::lock_guard lock(mutex_);
    return prompts_;
  }

 private:
  std::vector<Step> script_;
  bool available_;
  mutable std::mutex mutex_;
  std::vector<std::string> prompts_;
  std::size_t next_ = 0;
};

}  // namespace tovik::testing
