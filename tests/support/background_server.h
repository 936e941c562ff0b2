#pragma once
// The real tovik-server over HTTP in the background: its log as it comes, its port once it
// listens, and SIGTERM once the test is done with it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/stopped_run.h"
#include "tovik/util/process.h"

namespace tovik::testing {

inline constexpr std::string_view kHttpListening = "Tovik HTTP MCP server listening on 127.0.0.1:";

class BackgroundServer {
 public:
  // tovik-server --http --port 0 followed by `args`, run as `options` say; `scratch` is a folder of
  // the caller's where its pid is written.
  BackgroundServer(const std::filesystem::path& scratch, util::process::RunOptions options,
                   std::vector<std::string> args = {}) {
    args.insert(args.begin(), {(apps_dir() / "tovik-server").string(), "--http", "--port", "0"});
    options.timeout = std::chrono::minutes(10);
    options.on_line = [this](util::process::Stream, std::string_view line) {
      std::lock_guard lock(mutex_);
      log_ += std::string(line) + "\n";
      if (const auto at = line.find(kHttpListening); at != std::string_view::npos) {
        port_ = std::atoi(std::string(line.substr(at + kHttpListening.size())).c_str());
      }
      changed_.notify_all();
    };
    runner_ = std::thread([this, scratch, args = std::move(args), options = std::move(options)] {
      auto run = run_and_stop_when(args, options, [this] { return stopping_.load(); }, scratch);
      std::lock_guard lock(mutex_);
      ended_ = std::move(run);
      changed_.notify_all();
    });
  }
  ~BackgroundServer() { stop(); }
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  // Waits until the log holds `text`, at most `bound` (room for a loaded machine); whether it does.
  bool wait_for(std::string_view text, std::chrono::seconds bound = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return log_.find(text) != std::string::npos || ended_; }) &&
           log_.find(text) != std::string::npos;
  }
  // The port it listens on; 0 when it ended first.
  int port() {
    wait_for(kHttpListening);
    std::lock_guard lock(mutex_);
    return port_;
  }
  std::string log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Stops it (SIGTERM) and waits for its end.
  const StoppedRun& stop() {
    stopping_ = true;
    if (runner_.joinable()) runner_.join();
    return *ended_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string log_;
  int port_ = 0;
  std::optional<StoppedRun> ended_;
  std::atomic<bool> stopping_{false};
  std::thread runner_;
};

}  // namespace tovik::testing
