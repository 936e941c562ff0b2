#pragma once
// A change made at a fixed point of a run's reads, through the reader's test seam
// (TOVIK_TEST_READ_PAUSE), not by timing: the run is held just before it reads a file beneath the
// folder it holds open, the change is made, and the run goes on.

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "e2e/ingest/ingest_home.h"
#include "support/corpus_files.h"
#include "support/time_bounds.h"
#include "tovik/util/env.h"

namespace tovik::testing::ingest_e2e {

// Runs `run` with the reader held just before it reads `relative` (relative to the folder it
// holds); `change` is made there and then.
inline CliRun paused_at(const IngestHome& h, const std::string& relative, const std::function<CliRun()>& run,
                        const std::function<void()>& change) {
  const stdfs::path pause = h.root() / "pause";
  stdfs::remove_all(pause);
  stdfs::create_directories(pause);
  const tovik::util::env::ScopedVar seam("TOVIK_TEST_READ_PAUSE", relative + "=" + pause.string());
  auto running = std::async(std::launch::async, run);
  const bool reached =
      tovik::testing::wait_until([&] { return stdfs::exists(pause / "reached"); }, std::chrono::minutes(1));
  EXPECT_TRUE(reached) << "the run never read " << relative;
  if (reached) change();
  tovik::testing::write_file(pause / "go", "");
  return running.get();
}

}  // namespace tovik::testing::ingest_e2e
