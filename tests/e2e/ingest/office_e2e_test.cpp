// A folder of office documents into memory with one command: tovik-ingest
// runs the real tovik-convert beside it, ingests the staged Markdown, and the
// specs pipeline answers from text that only a converted file holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "support/operator_run.h"
#include "tovik/config/settings.h"
#include "tovik/core/protocols.h"
#include "tovik/factory/factory.h"
#include "tovik/util/env.h"
#include "tovik/util/process.h"

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using tovik::testing::TempDir;
using tovik::util::env::ScopedVar;

namespace {

// Runs the ingest program as a child process over a copied documents folder, then builds the
// system inside the test process and asks it four questions. The two halves meet only in what the
// run stored under the temporary home, so the run must end before the system is built. Each answer
// is judged by its hits' document id and text.
TEST(OfficeIngestE2E, SampleDocumentsAreConvertedIngestedAndAnswered) {
  TempDir root;
  // These overrides last until the test ends, so load_settings below reads its settings under them
  // too.
  ScopedVar home("TOVIK_HOME", (root / "home").string());
  ScopedVar persist("TOVIK_PERSIST_DIR", std::nullopt);
  ScopedVar staging("TOVIK_STAGING_DIR", std::nullopt);
  ScopedVar project("TOVIK_PROJECT", std::nullopt);
  ScopedVar embed("TOVIK_EMBED_MODEL", "tovik/hashed-ngrams-384");
  ScopedVar code_embed("TOVIK_CODE_EMBED_MODEL", "tovik/hashed-ngrams-384");
  ScopedVar graph("TOVIK_GRAPH_AGENTIC_MODEL", "");
  ScopedVar rerank("TOVIK_RERANK_ENABLED", "false");
  ScopedVar expansion("TOVIK_QUERY_EXPANSION_ENABLED", "false");
  ScopedVar snapshots("TOVIK_SNAPSHOT_ENABLED", std::nullopt);
  const stdfs::path documents = root / "documents";
  stdfs::copy(tovik::testing::examples_dir() / "sample-project" / "documents", documents,
              stdfs::copy_options::recursive);
  // The run starts in this folder, so it has to exist first.
  stdfs::create_directories(root / "work");

  tovik::util::process::RunOptions options;
  options.cwd = root / "work";
  options.timeout = std::chrono::minutes(5);
  const auto run = tovik::testing::operator_run(
      {(tovik::testing::apps_dir() / "tovik-ingest").string(), "specs", "--path", documents.string(), "--project",
       "larkspur"},
      options);
  // Fatal, because the questions below mean nothing without a finished ingest.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Both counts follow the sample folder: adding or removing a document there changes this line
  // and the next.
  EXPECT_THAT(run.out, HasSubstr("- Total  : 5 file(s)  |  OK: 5"));
  EXPECT_THAT(run.err, HasSubstr("Ingesting 5 specs document(s)..."));

  // Set only after the run, which got its project from --project; the settings loaded next take it
  // from here.
  ScopedVar scope("TOVIK_PROJECT", "larkspur");
  const auto settings = std::make_shared<const tovik::config::Settings>(tovik::config::load_settings());
  const auto system = tovik::factory::build_system(settings);
  const struct {
    std::string question, file, fact;
  } cases[] = {
      {"Who is the on-call lead for promo-engine?", "service-ownership", "Lena Okafor"},
      {"When is the ship date of release 2024.08?", "release-calendar", "2024-08-19"},
      {"Why were refunds issued twice?", "incident-review", "idempotency key"},
      {"When does cart-api escalation page checkout?", "paging-policy", "after 10 minutes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    const auto result = system.specs->query(c.question, {});
    bool found = false;
    for (const auto& hit : result.hits) {
      // One hit must satisfy both: "idempotency key" in a hit whose id lacks "incident-review"
      // does not count. Rank is ignored.
      if (hit.doc_id.find(c.file) != std::string::npos && hit.text.find(c.fact) != std::string::npos) found = true;
    }
    // Not fatal, so the remaining questions are still asked.
    EXPECT_TRUE(found);
  }
}

}  // namespace
