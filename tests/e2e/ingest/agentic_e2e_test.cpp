// tovik-ingest end to end: agentic runs read through the selected runner, or stop before reading
// when it is not ready.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/ingest/ingest_home.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"

namespace tovik::testing::ingest_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tovik::util::env::ScopedVar;

TEST(IngestE2E, AgenticRunsUseTheRunnerOrStopBeforeReading) {
  IngestHome h;
  const stdfs::path copilot = h.root() / "fake-copilot";
  tovik::util::fs::atomic_write(copilot, "#!/bin/sh\ncat > /dev/null\necho 'Computes cart totals in cents.'\n",
                                {.new_file_mode = 0755});
  {
    ScopedVar bin("TOVIK_COPILOT_BIN", copilot.string());
    const CliRun r = h.ingest("code", "code", {"--agentic", "copilot", "--summary-lang", "German"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Using agentic ingestion: CopilotRunner("));
    EXPECT_THAT(r.err, HasSubstr("Ingesting 18 code document(s)..."));
  }
  auto ids = stored_doc_ids(h, "001_dev_code");
  EXPECT_TRUE(ids.count("services/pricing/money.py#summary"));
  EXPECT_TRUE(ids.count("services/pricing/money.py"));

  // A summary never outlives the content it was made from: a full run drops
  // the changed file's, and an agentic run whose call fails for a file says so
  // and keeps no old one.
  const stdfs::path tax = h.sample() / "code/services/pricing/tax.py";
  tovik::util::fs::atomic_write(tax, tovik::util::fs::read_file(tax) + "\n# ROUNDING\n");
  CliRun full = h.ingest("code", "code", {"--full"});
  ASSERT_EQ(full.status, 0) << full.err;
  ids = stored_doc_ids(h, "001_dev_code");
  EXPECT_FALSE(ids.count("services/pricing/tax.py#summary"));
  EXPECT_TRUE(ids.count("services/pricing/money.py#summary"));
  {
    tovik::util::fs::atomic_write(copilot,
                                  "#!/bin/sh\nif grep -q ROUNDING; then exit 1; fi\necho 'Computes cart totals.'\n",
                                  {.new_file_mode = 0755});
    ScopedVar bin("TOVIK_COPILOT_BIN", copilot.string());
    tovik::util::fs::atomic_write(tax, tovik::util::fs::read_file(tax) + "# ROUNDING again\n");
    const CliRun again = h.ingest("code", "code", {"--agentic", "copilot"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("1 of 9 file(s) have no summary this run; their earlier summaries were removed."));
  }
  ids = stored_doc_ids(h, "001_dev_code");
  EXPECT_FALSE(ids.count("services/pricing/tax.py#summary"));
  EXPECT_TRUE(ids.count("services/pricing/cart.py#summary"));

  // A later incremental run that sees a file gone removes its summary with it.
  stdfs::remove(h.sample() / "code/services/pricing/money.py");
  const CliRun r = h.ingest("code", "code");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental code ingest: 0 changed, 1 removed (of 8 file(s))."));
  ids = stored_doc_ids(h, "001_dev_code");
  EXPECT_FALSE(ids.count("services/pricing/money.py"));
  EXPECT_FALSE(ids.count("services/pricing/money.py#summary"));
  EXPECT_TRUE(ids.count("services/pricing/cart.py#summary"));

  ScopedVar missing("TOVIK_COPILOT_BIN", (h.root() / "no-such-copilot").string());
  CliRun refused = h.ingest("specs", "specs", {"--agentic", "copilot"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("Selected runner not ready: CopilotRunner("));
  EXPECT_THAT(refused.err, Not(HasSubstr("Ingesting")));
  refused = h.ingest("bugs", "bugs", {"--agentic", "no-such-model"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, Not(HasSubstr("Ingesting")));
  // devops never reads with a model: --agentic is accepted and ignored.
  const CliRun devops = h.ingest("devops", "devops", {"--agentic", "copilot"});
  EXPECT_EQ(devops.status, 0) << devops.err;
  EXPECT_THAT(devops.err, HasSubstr("Ingesting 4 devops document(s)..."));
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e
