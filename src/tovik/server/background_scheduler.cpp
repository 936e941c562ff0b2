/*
 * Runs the scheduler loop on a thread of its own for the life of the server. start() goes through
 * its reasons not to run, then creates the Scheduler and a thread that works on it through a raw
 * pointer. stop() must therefore join the thread before it frees the Scheduler.
 */
#include "tovik/server/background_scheduler.h"

#include "tovik/scheduler/lock_file.h"
#include "tovik/server/state.h"
#include "tovik/sources/confinement.h"
#include "tovik/util/log.h"
#include "tovik/util/stop_signals.h"

namespace tovik::server {
namespace {

util::log::Logger& background_scheduler_logger() { return util::log::get_logger("tovik.mcp_server"); }

}  // namespace

void BackgroundScheduler::start(const ServerState& state, const std::string& location) {
  // A second start while one is running does nothing.
  if (running() || !scheduler::is_enabled()) return;
  if (const auto refusal = state.stray_store_refusal("scheduler")) {
    background_scheduler_logger().error("%s", *refusal);
    return;
  }
  const config::Settings& settings = *state.settings();
  // The lock is tried last, so an earlier refusal never takes it; other locations do not need it.
  if (location == "local" && !scheduler::acquire_lock(settings.persist_dir)) {
    background_scheduler_logger().info("scheduler: another local instance holds the lock; not starting.");
    return;
  }
  scheduler_ = std::make_unique<scheduler::Scheduler>(
      scheduler::SchedulerOptions{.persist_dir = settings.persist_dir,
                                  .env_name = settings.environment,
                                  .location = location,
                                  .binding_roots = sources::binding_roots(settings)});
  thread_ = std::thread([scheduler = scheduler_.get()] {
    // Stop signals belong to the thread that stops the server, never to this one.
    util::stop_signals::block();
    scheduler->run_forever();
  });
  background_scheduler_logger().info("Scheduler started (location=%s, TOVIK_SCHED_ENABLED).", location);
}

void BackgroundScheduler::stop() {
  const std::lock_guard guard(stop_mutex_);
  if (!scheduler_) return;
  // The order matters: without the request, join() would wait on a loop that has no end of its
  // own.
  scheduler_->request_stop();
  if (thread_.joinable()) thread_.join();
  scheduler_.reset();
}

}  // namespace tovik::server
