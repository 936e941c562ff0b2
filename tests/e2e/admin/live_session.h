#pragma once
// A stdio session of tovik-server that stays open while the test does other things: its calls are
// written one at a time, and each answer is read before the next call is written.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/admin/tool_answer.h"
#include "support/process_state.h"
#include "support/time_bounds.h"
#include "tovik/util/env.h"
#include "tovik/util/process.h"

namespace replicas_e2e {

class LiveSession {
 public:
  // Starts `argv` as `options` say (its folder and environment; the test's own environment under
  // it) and opens the session; throws std::runtime_error when it cannot.
  LiveSession(const std::vector<std::string>& argv, const tovik::util::process::RunOptions& options) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    std::map<std::string, std::string> vars;
    for (auto& [name, value] : tovik::util::env::snapshot()) vars.emplace(std::move(name), std::move(value));
    for (const auto& [name, value] : options.env) {
      if (value) {
        vars.insert_or_assign(name, *value);
      } else {
        vars.erase(name);
      }
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    for (auto& each : env_text) envp.push_back(each.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = argv;
    for (auto& each : argv_text) args.push_back(each.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    const int failed = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (failed != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv.front());
    }
    using nlohmann::json;
    send(json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
              {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()},
                          {"clientInfo", {{"name", "tovik-e2e"}, {"version", "1"}}}}}});
    if (!answer(0)) throw std::runtime_error("the session did not open");
    send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  ~LiveSession() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      // The input's end ends the session; one that does not end is stopped.
      if (!tovik::testing::wait_until_ended(std::to_string(pid_))) ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) ::close(from_);
  }
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // What a call of `tool` answered (tool_answer); the whole reply of one refused as a request; none
  // when no answer came within the bound (or the server ended).
  std::optional<nlohmann::json> call(const std::string& tool, const nlohmann::json& arguments) {
    const int id = ++calls_;
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}});
    auto reply = answer(id);
    if (!reply) return std::nullopt;
    if (reply->contains("result")) return tool_answer((*reply)["result"]);
    return reply;
  }

 private:
  void send(const nlohmann::json& message) {
    const std::string line = message.dump() + "\n";
    for (std::size_t at = 0; at < line.size();) {
      const auto wrote = ::write(to_, line.data() + at, line.size() - at);
      if (wrote <= 0) return;
      at += static_cast<std::size_t>(wrote);
    }
  }
  std::optional<nlohmann::json> answer(int id) {
    const auto deadline = std::chrono::steady_clock::now() + tovik::testing::scaled(std::chrono::minutes(3));
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
        const auto reply = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (reply.is_object() && reply.value("id", -1) == id) return reply;
      }
      pollfd ready{from_, POLLIN, 0};
      if (::poll(&ready, 1, 1000) <= 0) continue;
      char chunk[65536];
      const auto got = ::read(from_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int calls_ = 0;
  std::string buffer_;
};

}  // namespace replicas_e2e
