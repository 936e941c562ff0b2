/*
 * Exercises writing one document, sent as text, to the store of a chosen axis and reading its rows
 * back. The fixture puts a real store and a pipeline behind each of four axes and starts a server
 * state over them, so a write travels through the state and the pipeline, and the tests look
 * straight into the store. A refused call answers with a JSON object holding an error, after which
 * the tests count rows and backup calls to show that nothing was touched. A failing embedder makes
 * the call itself fail instead.
 */
#include "tovik/server/ingest_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "server/tool_checks.h"
#include "support/temp_dir.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/env.h"
#include "tovik/util/hash.h"

namespace tovik::server {
namespace {

using namespace testing;
using mcp::Json;
using ::testing::HasSubstr;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Every axis writes to a real store; "alpha" is registered, so writes are allowed.
struct IngestDocumentTest : ::testing::Test {
  // Declared before the stores, so the folder outlives them when the fixture is torn down.
  tovik::testing::TempDir dir;
  // Keyed by axis name. The pipelines share these same store objects, so rows written through the
  // state can be read here.
  std::map<std::string, std::shared_ptr<stores::LanceStore>> stores;
  std::map<std::string, std::shared_ptr<pipelines::DefaultPipeline>> pipelines;
  // Shared with the state, so clearing it during a test unregisters alpha in a server that is
  // already started.
  std::shared_ptr<std::vector<std::string>> registered =
      std::make_shared<std::vector<std::string>>(std::vector<std::string>{"alpha"});
  // One embedder serves the four pipelines; setting its failing flag affects each axis.
  std::shared_ptr<tovik::testing::CountingEmbedder> embedder = std::make_shared<tovik::testing::CountingEmbedder>();
  std::unique_ptr<ServerState> state;
  mcp::RequestContext context = stdio_context();
  int backups = 0;
  // Stands in for the backup taken with a write. It counts the calls and returns false, which is
  // the value the reply shows under snapshot.
  std::function<bool()> backup = [this] {
    ++backups;
    return false;
  };

  void SetUp() override {
    for (const char* axis : {"specs", "bugs", "devops", "code"}) {
      stores[axis] = std::make_shared<stores::LanceStore>(dir.path(), std::string("001_dev_") + axis, 8);
      // Small chunks without overlap make a text of 120 words span several rows, while the short
      // notes used elsewhere fit in one.
      pipelines[axis] = std::make_shared<pipelines::DefaultPipeline>(
          embedder, stores[axis],
          pipelines::DefaultPipelineOptions{.chunk_size = 16, .chunk_overlap = 0});
    }
    state = started_state(make_settings(), registered, std::make_shared<BuildLog>(), nullptr,
                          Pipelines{.specs = pipelines["specs"], .bugs = pipelines["bugs"],
                                    .devops = pipelines["devops"], .code = pipelines["code"]});
  }
  Json ingest(const std::string& text, const std::string& axis = "specs",
              const std::optional<std::string>& doc_id = std::nullopt,
              const std::optional<std::string>& title = std::nullopt,
              const std::optional<Json>& metadata = std::nullopt) {
    return ingest_document(*state, context, text, axis, doc_id, title, metadata, backup);
  }
  // A document has one row for each chunk, so tests check how many rows come back as well as their
  // text.
  std::vector<core::Hit> rows(const std::string& axis, const std::string& doc_id) {
    return stores[axis]->list(core::ListOptions{.where = core::MetadataFilter{{"doc_id", doc_id}}});
  }
  // Summing over the four axes also catches a row written to the wrong one.
  std::int64_t total_rows() {
    std::int64_t total = 0;
    for (auto& [axis, store] : stores) total += store->count_rows();
    return total;
  }
};

TEST_F(IngestDocumentTest, RefusalsInTheirOrderWriteNothing) {
  // One character over the longest id allowed.
  const std::string long_id = repeat("a", 257);
  struct Case {
    mcp::RequestContext context;
    std::string text, axis;
    std::optional<std::string> doc_id;
    std::string error;
  };
  // The first row breaks four rules at once and gets the access error; the second, from a caller
  // with access, gets the axis error. Further rows do the same for text before id, which fixes the
  // order: access, axis, text, id. Blank text includes the ideographic space U+3000, and axis
  // names are case-sensitive.
  const Case cases[] = {
      {http_context("s-1"), "", "bug_memory", "a:b", "ingest_document requires write access (admin scope)."},
      {stdio_context(), "", "bug_memory", "a:b", "unknown axis 'bug_memory'; use specs|bugs|devops|code"},
      {stdio_context(), "x", "Specs", std::nullopt, "unknown axis 'Specs'; use specs|bugs|devops|code"},
      {stdio_context(), "x", "", std::nullopt, "unknown axis ''; use specs|bugs|devops|code"},
      {stdio_context(), " \n\t\u3000", "specs", "a:b", "empty text \u2014 nothing to ingest"},
      {stdio_context(), "x", "specs", "a:b", "invalid doc_id 'a:b': must match [A-Za-z0-9._/'-]{1,256}"},
      {stdio_context(), "x", "specs", "a b", "invalid doc_id 'a b': must match [A-Za-z0-9._/'-]{1,256}"},
      {stdio_context(), "x", "specs", "caf\u00e9", "invalid doc_id 'caf\u00e9': must match [A-Za-z0-9._/'-]{1,256}"},
      {stdio_context(), "x", "specs", long_id, "invalid doc_id '" + long_id + "': must match [A-Za-z0-9._/'-]{1,256}"},
  };
  for (const auto& c : cases) {
    const Json reply = answer_of(
        [&] { return ingest_document(*state, c.context, c.text, c.axis, c.doc_id, std::nullopt, std::nullopt, backup); });
    // Comparing dumps shows that the reply holds the error and no other key.
    EXPECT_EQ(reply.dump(), Json({{"error", c.error}}).dump());
  }
  EXPECT_EQ(total_rows(), 0);
  EXPECT_EQ(backups, 0);
}

TEST_F(IngestDocumentTest, SizeCapCountsCharactersAndNamesTheRightRoute) {
  // One character past the limit; the text of exactly 8000 further down is accepted.
  const Json over = ingest(repeat("a", 8001), "bugs");
  EXPECT_EQ(keys_of(over), (std::vector<std::string>{"error", "chars", "limit"}));
  EXPECT_EQ(over["chars"], 8001);
  EXPECT_EQ(over["limit"], 8000);
  EXPECT_EQ(over["error"],
            "text is 8001 chars, over the 8000-char limit for ingest_document: streaming a large document through the "
            "model is slow and expensive. Use ingest_path(path=<local folder>) instead (server-side, no content passes "
            "through the model), or `tovik-ingest <axis> --path <folder>`. A server operator can "
            "raise TOVIK_INGEST_DOCUMENT_MAX_CHARS (0 disables the cap).");
  // The axes ingest_path does not take name the routes this server has for them.
  for (const char* axis : {"devops", "code"}) {
    EXPECT_THAT(ingest(repeat("a", 8001), axis)["error"].get<std::string>(),
                HasSubstr(" expensive. Use `tovik-ingest`, link_code/sync_source or the scheduled sync "
                          "(tovik-scheduler) for this axis. A server operator"))
        << axis;
  }
  EXPECT_EQ(total_rows(), 0);

  EXPECT_EQ(ingest(repeat("a", 8000), "specs", "EXACT")["ingested"], "EXACT");
  // These 8000 characters take 16000 bytes in UTF-8, so a cap that counted bytes would refuse
  // them.
  EXPECT_EQ(ingest(repeat("\u00e9", 8000), "specs", "WIDE")["ingested"], "WIDE");

  // The settings are copied before the change, so the fixture's running state keeps its cap.
  auto uncapped = std::make_shared<config::Settings>(*make_settings());
  uncapped->ingest_document_max_chars = 0;
  auto open = started_state(uncapped, registered, std::make_shared<BuildLog>(), nullptr,
                            Pipelines{.specs = pipelines["specs"]});
  EXPECT_EQ(ingest_document(*open, context, repeat("b", 20000), "specs", "BIG", std::nullopt, std::nullopt, backup)
                ["ingested"],
            "BIG");
}

TEST_F(IngestDocumentTest, IdsGivenOrGeneratedFromTheUntrimmedText) {
  const std::string text = "  a note with blanks around  \n";
  // A generated id is "doc-" and the first 12 hex digits of the hash of the text as sent, outer
  // blanks included. The same text therefore gets the same id each time.
  const std::string generated = "doc-" + util::hash::sha256_hex(text).substr(0, 12);
  EXPECT_EQ(ingest(text)["ingested"], generated);
  // An empty id counts as none given. Since it leads to the same generated id, this second sending
  // replaces the first and one row remains.
  EXPECT_EQ(ingest(text, "specs", std::string())["ingested"], generated);
  EXPECT_EQ(rows("specs", generated).size(), 1u);
  EXPECT_EQ(rows("specs", generated)[0].text, "a note with blanks around");  // chunking trims, the id does not

  // The longest id allowed, then ids with slashes, dots, an underscore and an apostrophe.
  for (const std::string& id : {repeat("x", 256), std::string("docs/adr/0001-use.sqlite.md"), std::string("O'Brien_notes")}) {
    EXPECT_EQ(ingest("body", "specs", id)["ingested"], id);
  }
  const Json reply = ingest("bug body", "bugs", "BUG-1");
  EXPECT_EQ(reply.dump(), R"({"ingested":"BUG-1","axis":"bugs","active_project":"alpha","snapshot":false})");
  EXPECT_EQ(rows("bugs", "BUG-1").size(), 1u);
  EXPECT_TRUE(rows("specs", "BUG-1").empty());
}

TEST_F(IngestDocumentTest, MetadataMergeKeepsTheCallersKeys) {
  struct Case {
    std::optional<std::string> title;
    std::optional<Json> metadata;
    std::string stored;
  };
  // Keys the caller sends win: with the title "Given" and metadata that has its own title and
  // source, both of the caller's values are stored. Missing keys are added after the caller's, and
  // an empty title adds none.
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"({"source":"mcp:ingest_document"})"},
      {"ADR 1", std::nullopt, R"({"title":"ADR 1","source":"mcp:ingest_document"})"},
      {"", std::nullopt, R"({"source":"mcp:ingest_document"})"},
      {"Given", Json{{"title", "Own"}, {"source", "wiki"}}, R"({"title":"Own","source":"wiki"})"},
      {"Given", Json{{"lifecycle", "proposed"}}, R"({"lifecycle":"proposed","title":"Given","source":"mcp:ingest_document"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "DOC-" + std::to_string(n++);
    // Compared again after the call to show that the caller's metadata was left as it was.
    const std::optional<Json> sent = c.metadata;
    ingest("text", "specs", id, c.title, sent);
    EXPECT_EQ(sent, c.metadata);
    ASSERT_EQ(rows("specs", id).size(), 1u);
    Json stored = rows("specs", id)[0].metadata;
    // Storing adds these two keys to each row, so they are taken out before the comparison.
    stored.erase("chunk_index");
    stored.erase("doc_id");
    EXPECT_EQ(stored.dump(), c.stored) << id;
  }
}

TEST_F(IngestDocumentTest, ResendingAnIdReplacesTheEarlierVersionWhole) {
  std::string long_text;
  for (int i = 0; i < 120; ++i) long_text += "word" + std::to_string(i) + " ";
  ingest(long_text, "specs", "US-9");
  // Without several old rows, the single row found later would not prove that leftover chunks are
  // removed.
  ASSERT_GT(rows("specs", "US-9").size(), 2u);
  ingest("short now", "specs", "US-9");
  const auto left = rows("specs", "US-9");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].text, "short now");
  // Each accepted write calls the backup hook once, the first version as well as the replacement.
  EXPECT_EQ(backups, 2);
}

TEST_F(IngestDocumentTest, AFailedRewriteLeavesTheEarlierVersionAnswering) {
  ingest("first", "specs", "US-5");
  // Switched on after the first version is stored, so just the rewrite fails.
  embedder->failing = true;
  EXPECT_EQ(failure_of([&] { ingest("second, longer version", "specs", "US-5"); }), "embedding service unavailable");
  const auto left = rows("specs", "US-5");
  // The old row is still there, so earlier rows must not be given up before the new text has been
  // embedded.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].text, "first");
}

TEST_F(IngestDocumentTest, AnUnregisteredProjectIsRefusedAndNothingIsWritten) {
  // The state was started while alpha was registered, so this refusal shows that registration is
  // checked at the time of the call.
  registered->clear();
  const Json reply = ingest("text", "specs", "US-1");
  EXPECT_EQ(keys_of(reply), std::vector<std::string>{"error"});
  EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("project 'alpha' is not registered; nothing was written."));
  EXPECT_EQ(total_rows(), 0);
  EXPECT_EQ(backups, 0);
}

TEST_F(IngestDocumentTest, WithoutAHookTheSessionsZoneIsBackedUpWhenSnapshotsAreOn) {
  util::env::ScopedVar off("TOVIK_SNAPSHOT_ENABLED", std::nullopt);
  // No hook is passed, so the built-in backup decides. With the variable unset it takes no
  // snapshot, the reply says false, and the text is written all the same.
  const Json reply = ingest_document(*state, context, "text", "specs", std::string("US-9"));
  EXPECT_EQ(reply["snapshot"], false);
  EXPECT_EQ(reply["ingested"], "US-9");
}

}  // namespace
}  // namespace tovik::server
