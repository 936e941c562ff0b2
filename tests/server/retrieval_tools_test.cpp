/*
 * Runs the query, fetch and help tools on recording pipelines and checks both ends of each call:
 * the JSON handed to the caller, and the question, filter and number of hits passed down to the
 * pipeline. The fixture starts a server whose pipelines return fixed hits and keep their arguments
 * in `questions`, `wheres` and `ks`, where `back()` is the latest call. A call must therefore come
 * before the check that reads its record. Systems the server builds itself, such as the help
 * corpus, are counted in a build log instead. Tests that need another registry, project or
 * pipeline start a second server of their own.
 */
#include "tovik/server/retrieval_tools.h"

#include <gtest/gtest.h>

#include <functional>

#include "server/server_fixture.h"
#include "tovik/util/env.h"

namespace tovik::server {
namespace {

using namespace testing;

// Keeps the order in which the object lists its keys. Comparing the whole list therefore pins the
// order of a result's fields as well as their names, and an added field fails the test too.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// GoogleTest makes a new fixture for each test, so the recorded calls start empty. The pipelines
// and the log are declared before `state` because its initializer uses them.
struct RetrievalTest : ::testing::Test {
  // Declared ahead of `state`, so the setting is in force while the server starts and is released
  // after the server is gone.
  util::env::ScopedVar multiproject{"TOVIK_LOCAL_MULTIPROJECT", std::nullopt};
  // Four hits, more than the tests with an explicit small count ask for, so that a missing cut
  // would show. The text of the first one, "alpha", is reused in the fencing test.
  std::shared_ptr<RecordingPipeline> specs = std::make_shared<RecordingPipeline>(
      std::vector<core::Hit>{hit("US-1", "alpha"), hit("US-2", "beta"), hit("US-3", "gamma"), hit("US-4", "delta")});
  std::shared_ptr<RecordingPipeline> code = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{hit("a.py", "x")});
  std::shared_ptr<RecordingPipeline> bugs = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{hit("BUG-1", "b")});
  // Returns no hits; the devops tests look at the filters and counts passed down.
  std::shared_ptr<RecordingPipeline> devops = std::make_shared<RecordingPipeline>();
  std::shared_ptr<BuildLog> log = std::make_shared<BuildLog>();
  // "tovik-help" is in the list of registered projects because the help tool answers with a
  // seeding hint when it is absent.
  std::unique_ptr<ServerState> state = started_state(
      make_settings(), std::make_shared<std::vector<std::string>>(std::vector<std::string>{"alpha", "tovik-help"}),
      log, nullptr,
      Pipelines{.specs = specs, .bugs = bugs, .devops = devops, .code = code});
  mcp::RequestContext context = stdio_context();
};

TEST_F(RetrievalTest, QuerySpecsResultShapeAndFilter) {
  // Asks for two of the four hits the pipeline holds.
  const Json result = query_specs(*state, context, "how to log in", 2, "implemented");
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"axis", "project", "environment", "lifecycle_filter", "question", "hits"}));
  EXPECT_EQ(result["axis"], "specs");
  EXPECT_EQ(result["project"], "alpha");
  EXPECT_EQ(result["environment"], "dev");
  EXPECT_EQ(result["lifecycle_filter"], "implemented");
  EXPECT_EQ(result["question"], "how to log in");
  ASSERT_EQ(result["hits"].size(), 2u);
  // `related` is left out when no graph expansion is asked for. With expansion it is present even
  // if it is empty, as the graph test below shows.
  EXPECT_FALSE(result["hits"][0].contains("related"));
  ASSERT_TRUE(specs->wheres.back().has_value());
  EXPECT_EQ(specs->wheres.back()->dump(), R"({"lifecycle":"implemented"})");
  // Without a filter the field stays in the result as null, and the pipeline gets no condition at
  // all rather than an empty one.
  EXPECT_EQ(query_specs(*state, context, "q")["lifecycle_filter"], nullptr);
  EXPECT_FALSE(specs->wheres.back().has_value());
}

TEST_F(RetrievalTest, LifecycleOutsideTheVocabularyFailsTheCall) {
  // The match is exact: a capital letter is enough to be refused. An empty string counts as a
  // wrong value here, not as "no filter", unlike the language filter of query_code.
  for (const char* bad : {"Implemented", "done", ""}) {
    try {
      query_specs(*state, context, "q", std::nullopt, std::string(bad));
      // FAIL() records the failure and returns from the test, so the catch below does not swallow
      // it when the call wrongly succeeds.
      FAIL() << bad;
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Invalid lifecycle filter '") + bad +
                                               "': must be one of proposed, in-progress, implemented, superseded, "
                                               "as-is.");
    }
  }
  EXPECT_TRUE(specs->questions.empty());
}

TEST_F(RetrievalTest, NumberOfHitsIsBounded) {
  // No count, zero and negative counts give the default of 3, and anything above 100 is cut to
  // 100. The last value does not fit into 32 bits: narrowed first, it would become -727379968 and
  // end up as the default, so the bound has to be applied to the 64-bit number.
  const std::pair<std::optional<std::int64_t>, int> cases[] = {
      {std::nullopt, 3}, {0, 3}, {-4, 3}, {1, 1}, {100, 100}, {101, 100}, {1'000'000'000'000, 100}};
  for (const auto& [k, expected] : cases) {
    query_bugs(*state, context, "crash", k);
    EXPECT_EQ(bugs->ks.back(), expected) << (k ? std::to_string(*k) : "none");
  }
}

TEST_F(RetrievalTest, OverlongQuestionsFailTheCallBeforeAnySearch) {
  // 16385 bytes, one more than the longest question accepted.
  const std::string question(16 * 1024 + 1, 'q');
  const std::function<Json()> calls[] = {
      [&] { return query_specs(*state, context, question); },
      [&] { return query_code(*state, context, question, std::nullopt, std::nullopt); },
      [&] { return query_bugs(*state, context, question); },
      [&] { return query_devops(*state, context, question); },
      [&] { return tovik_docs(*state, question, 5); },
  };
  for (const auto& call : calls) EXPECT_THROW(call(), std::invalid_argument);
  EXPECT_TRUE(specs->questions.empty());
  EXPECT_TRUE(code->questions.empty());
  // Dropping one character gives exactly 16384 bytes. That question passes and comes back in full,
  // so the limit is inclusive and nothing is cut.
  EXPECT_EQ(query_specs(*state, context, question.substr(1))["question"].get<std::string>().size(), question.size() - 1);
}

TEST_F(RetrievalTest, CodeAndDevopsFilters) {
  // An empty language is echoed as given but puts no condition on the search.
  Json result = query_code(*state, context, "parser", std::nullopt, std::string());
  EXPECT_EQ(result["language_filter"], "");
  EXPECT_FALSE(code->wheres.back().has_value());
  query_code(*state, context, "parser", std::nullopt, std::string("python"));
  EXPECT_EQ(code->wheres.back()->dump(), R"({"language":"python"})");

  // An empty state, in contrast, is a real condition: it reaches the pipeline as `{"state":""}`.
  // To search devops without a state filter, leave the argument out.
  result = query_devops(*state, context, "login", std::nullopt, std::string(), std::nullopt);
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"axis", "project", "environment", "state_filter",
                                                       "work_item_type_filter", "question", "hits"}));
  EXPECT_EQ(devops->wheres.back()->dump(), R"({"state":""})");
  query_devops(*state, context, "login", std::nullopt, std::nullopt, std::string("bug"));
  EXPECT_EQ(devops->wheres.back()->dump(), R"({"work_item_type":"bug"})");
  query_devops(*state, context, "login", std::nullopt, std::string("New"), std::string("bug"));
  EXPECT_EQ(devops->wheres.back()->dump(), R"({"state":"New","work_item_type":"bug"})");
  query_devops(*state, context, "login");
  EXPECT_FALSE(devops->wheres.back().has_value());
}

TEST_F(RetrievalTest, GraphExpansionWithoutAGraphGivesEmptyRelated) {
  // Expansion is requested although the server has no graph. The call still succeeds, and the hit
  // carries an empty `related` array.
  const Json result = query_bugs(*state, context, "crash", std::nullopt, true);
  EXPECT_EQ(result["axis"], "bug_memory");
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"axis", "project", "environment", "question", "hits"}));
  ASSERT_EQ(result["hits"].size(), 1u);
  EXPECT_EQ(result["hits"][0]["related"], Json::array());
}

TEST_F(RetrievalTest, FetchFallsBackWhenThePipelineCannotGet) {
  const Json result = get_spec(*state, context, " US-9 ");
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"axis", "project", "environment", "lifecycle_filter", "question",
                                                       "hits", "match", "matched_id"}));
  EXPECT_EQ(result["match"], "semantic_fallback");
  EXPECT_EQ(result["matched_id"], nullptr);
  // The question is echoed with its blanks, exactly as the caller sent it.
  EXPECT_EQ(result["question"], " US-9 ");
  // The number of hits asked for in the fallback depends on the tool: 10 for specs, 5 for code, 3
  // for bugs and for devops items.
  EXPECT_EQ(specs->ks.back(), 10);
  EXPECT_EQ(get_bug(*state, context, "BUG-1")["axis"], "bug_memory");
  EXPECT_EQ(bugs->ks.back(), 3);
  get_code(*state, context, "a.py");
  EXPECT_EQ(code->ks.back(), 5);
  get_devops_item(*state, context, "WI-1");
  EXPECT_EQ(devops->ks.back(), 3);
}

TEST_F(RetrievalTest, ExactFetchReassemblesTheDocument) {
  auto exact = listing_pipeline({core::Document{"US-102", "first part", {{"lifecycle", "implemented"}}},
                                 core::Document{"US-103", "other", {}}});
  // A separate server, because the recording pipeline of the fixture cannot fetch by id and would
  // give the fallback each time.
  auto exact_state = started_state(make_settings(), std::make_shared<std::vector<std::string>>(1, "alpha"), log,
                                   nullptr, Pipelines{.specs = exact});
  // The id is trimmed before the lookup, so the blanks and the newline do not prevent an exact
  // match. The exact result has no `question` and no `lifecycle_filter`, which the fallback does
  // have.
  const Json found = get_spec(*exact_state, context, "  US-102\n");
  EXPECT_EQ(keys_of(found),
            (std::vector<std::string>{"axis", "project", "environment", "match", "matched_id", "hits"}));
  EXPECT_EQ(found["match"], "exact");
  EXPECT_EQ(found["matched_id"], "US-102");
  ASSERT_EQ(found["hits"].size(), 1u);
  EXPECT_EQ(found["hits"][0]["chunk_id"], "US-102");
  // No similarity is involved in a fetch by id, so the score is a fixed 1.0.
  EXPECT_EQ(found["hits"][0]["score"], 1.0);
  EXPECT_EQ(found["hits"][0]["text"], "first part");
  EXPECT_FALSE(found["hits"][0]["metadata"].contains("chunk_index"));

  // An id of blanks is handled like an unknown one: it falls back to the search instead of
  // failing.
  for (const char* missing : {"US-999", "   "}) {
    EXPECT_EQ(get_spec(*exact_state, context, missing)["match"], "semantic_fallback") << missing;
  }
}

TEST_F(RetrievalTest, FencedWhenTheServerSettingsSayso) {
  // Works on a copy, so the settings object from make_settings() stays as it is. The server has
  // already started, so the new flag has to take effect on the next call without a restart.
  auto settings = std::make_shared<config::Settings>(*make_settings());
  settings->wrap_untrusted = true;
  state->replace_settings(settings);
  const Json result = query_specs(*state, context, "q", 1);
  EXPECT_EQ(result["hits"][0]["text"], "<<<UNTRUSTED_CONTENT>>>\nalpha\n<<<END_UNTRUSTED_CONTENT>>>");
}

TEST_F(RetrievalTest, HelpCorpusNeedsNoProjectAndReportsFailuresAsObjects) {
  // A server that was never started is answered with an error object, not with an exception.
  ServerState unstarted;
  EXPECT_EQ(tovik_docs(unstarted, "how?").dump(), R"({"error":"server not initialized"})");

  const Json result = tovik_docs(*state, "how do I ingest?", 0);
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"source", "question", "hits"}));
  EXPECT_EQ(result["source"], "tovik-help (built-in user guide)");
  // One build has been logged, and it is for the help project. Alpha's pipelines were given to the
  // server at the start and needed none.
  ASSERT_EQ(log->pairs.size(), 1u);
  EXPECT_EQ(log->pairs.front(), (std::pair<std::string, std::string>{"tovik-help", "dev"}));

  auto failing_log = std::make_shared<BuildLog>();
  // Makes the build of the help system fail. The tool has to turn that into an error with advice
  // instead of letting the exception out.
  failing_log->fail = true;
  auto failing = started_state(
      make_settings(), std::make_shared<std::vector<std::string>>(std::vector<std::string>{"tovik-help"}), failing_log);
  EXPECT_EQ(tovik_docs(*failing, "how?")["error"],
            "tovik-help corpus unavailable (embedding model mismatch); run `tovik-admin seed-help`.");
}

TEST_F(RetrievalTest, HelpCorpusIsBuiltOnceAndNotAtAllBeforeItIsSeeded) {
  struct Case {
    std::vector<std::string> registered;
    int builds;
  };
  // An unregistered help project is answered before any system is built, hence zero builds. A
  // registered one is built for the first question and reused, so three questions still make one
  // build.
  for (const auto& c : {Case{{"alpha"}, 0}, Case{{"alpha", "tovik-help"}, 1}}) {
    auto builds = std::make_shared<BuildLog>();
    // A seeded guide holds something: an empty one is answered with the seeding hint.
    builds->specs_hits = {hit("guide", "Run tovik-ingest.")};
    auto server = started_state(make_settings(), std::make_shared<std::vector<std::string>>(c.registered), builds);
    for (int i = 0; i < 3; ++i) {
      const Json result = tovik_docs(*server, "how do I ingest?", 3);
      if (c.builds == 0) {
        EXPECT_EQ(result.dump(), R"({"error":"tovik-help corpus not seeded yet; run `tovik-admin seed-help` to load )"
                                 R"(the built-in user guide."})");
      } else {
        EXPECT_EQ(result["question"], "how do I ingest?");
        EXPECT_TRUE(result["hits"].is_array());
      }
    }
    EXPECT_EQ(builds->builds, c.builds) << c.registered.size();
  }
}

TEST_F(RetrievalTest, HelpCorpusKeepsZeroAndBoundsTheRest) {
  tovik_docs(*state, "q", 0);
  // Asks the server for the help system that the call above has already used. Since it is kept
  // between calls, the same pipeline also records the two later questions. The null check has to
  // be fatal, because the pointer is used right after it.
  auto* help = dynamic_cast<RecordingPipeline*>(state->system_for(state->settings(), "tovik-help")->specs.get());
  ASSERT_NE(help, nullptr);
  // Zero is passed on as zero here, while the query tools replace it with their default of 3.
  EXPECT_EQ(help->ks.back(), 0);
  tovik_docs(*state, "q", -3);
  // A negative count becomes the help tool's own default of 5; a count above 100 is cut to 100, as
  // in the query tools.
  EXPECT_EQ(help->ks.back(), 5);
  tovik_docs(*state, "q", 5000);
  EXPECT_EQ(help->ks.back(), 100);
}

// A project the registry does not know answers empty; every result says why.
TEST_F(RetrievalTest, AnUnregisteredProjectIsNamedInEveryResult) {
  // The server's own project is the misspelt one, while the registry holds just "alpha".
  auto typo = started_state(make_settings("alpah"), std::make_shared<std::vector<std::string>>(1, "alpha"), log);
  const std::string note =
      "Project 'alpah' is not registered in this store, so every query answers empty. Registered projects: "
      "['alpha']. Check the server's --project (or TOVIK_PROJECT) or choose one with use_project, or ingest this "
      "project first with tovik-ingest.";
  const std::vector<Json> results = {query_specs(*typo, context, "login", 3, std::nullopt),
                                     query_code(*typo, context, "login", 3, std::nullopt),
                                     query_bugs(*typo, context, "crash", 3),
                                     query_devops(*typo, context, "login", 3, std::nullopt, std::nullopt),
                                     get_spec(*typo, context, "US-1")};
  for (const Json& result : results) {
    EXPECT_EQ(result["note"], note) << result.dump();
    // The note comes fourth, straight after axis, project and environment, whichever tool gave the
    // result and whatever filter fields follow.
    EXPECT_EQ(keys_of(result)[3], "note");
  }
  // For a registered project the field is missing altogether, not null.
  EXPECT_FALSE(query_specs(*state, context, "login", 3, std::nullopt).contains("note"));
}

}  // namespace
}  // namespace tovik::server
