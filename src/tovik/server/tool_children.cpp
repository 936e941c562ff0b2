/*
 * Counts the tool calls that may be running children and keeps a stop flag that is never cleared,
 * both under one mutex, so a shutdown calls stop() first and then waits.
 */
#include "tovik/server/tool_children.h"

namespace tovik::server {

ToolChildren::Running::Running(ToolChildren& owner) : owner_(owner) {
  const std::lock_guard lock(owner_.mutex_);
  ++owner_.running_;
}

ToolChildren::Running::~Running() {
  {
    const std::lock_guard lock(owner_.mutex_);
    --owner_.running_;
  }
  owner_.none_running_.notify_all();
}

std::function<bool()> ToolChildren::cancel_check() {
  // The function holds a bare `this`, so it must not outlive the object.
  return [this] { return stopping(); };
}

bool ToolChildren::stopping() const {
  const std::lock_guard lock(mutex_);
  return stopping_;
}

void ToolChildren::stop() {
  const std::lock_guard lock(mutex_);
  stopping_ = true;
}

bool ToolChildren::wait_until_none(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return none_running_.wait_for(lock, bound, [this] { return running_ == 0; });
}

}  // namespace tovik::server
