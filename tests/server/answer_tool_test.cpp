/*
 * Checks the tool that answers a question from retrieved chunks with the help of a language model.
 * Recording pipelines supply the chunks and a local web server plays the model, so a test can see
 * both what was retrieved and what was sent. The order of steps is the main subject: the axis is
 * checked first, then chunks are retrieved, then the provider is set up, and the model is called
 * just when there is something to cite. Failures come back as a reply with error and axis.
 */
#include "tovik/server/answer_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "server/server_fixture.h"
#include "server/tool_checks.h"
#include "support/loopback_server.h"
#include "tovik/util/env.h"

namespace tovik::server {
namespace {

using namespace testing;
using mcp::Json;
using ::testing::HasSubstr;

// A chat-completions endpoint on loopback: answers every request with the reply set, records bodies.
class ChatCompletionsMock {
 public:
  ChatCompletionsMock() {
    // The handler runs on a thread of the server, so the reply, the status and the recorded bodies
    // are shared with the test and guarded by the mutex. The route is in place before the server
    // starts.
    server_.server().Post("/inference/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(request.body);
      response.status = status_;
      response.set_content(Json{{"choices", Json::array({Json{{"message", {{"content", reply_}}}}})}}.dump(),
                           "application/json");
    });
    server_.start();
  }
  void reply_with(std::string content, int status = 200) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(content);
    status_ = status;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can inspect it while further requests
    // arrive.
    return bodies_;
  }
  std::string endpoint() const { return server_.url("/inference/chat/completions"); }

 private:
  tovik::testing::LoopbackServer server_;
  std::mutex mutex_;
  std::string reply_ = "";
  int status_ = 200;
  std::vector<std::string> bodies_;
};

struct AnswerToolTest : ::testing::Test {
  // The token is fixed and the other variables are cleared, so that the settings of the machine
  // running the tests cannot choose another provider or supply a token.
  util::env::ScopedVar token{"TOVIK_GHMODELS_TOKEN", "test-token"};
  util::env::ScopedVar gh{"GH_TOKEN", std::nullopt};
  util::env::ScopedVar github{"GITHUB_TOKEN", std::nullopt};
  util::env::ScopedVar provider{"TOVIK_LLM_PROVIDER", std::nullopt};
  ChatCompletionsMock mock;
  // Four hits, one more than the default number of sources, so that a missing cut would show. The
  // specs pipeline below finds nothing.
  std::shared_ptr<RecordingPipeline> bugs = std::make_shared<RecordingPipeline>(std::vector<core::Hit>{
      hit("BUG-1", "Rounding lost a cent on refunds."), hit("BUG-2", "Timeout on checkout."),
      hit("BUG-3", "Wrong currency symbol."), hit("BUG-4", "Fourth.")});
  std::shared_ptr<RecordingPipeline> specs = std::make_shared<RecordingPipeline>();
  mcp::RequestContext context = stdio_context();

  std::unique_ptr<ServerState> state_with(const std::function<void(config::Settings&)>& tweak = {}) {
    // Works on a copy of the settings. The tweak comes last and can therefore override the
    // endpoint as well.
    auto settings = std::make_shared<config::Settings>(*make_settings());
    settings->ghmodels_endpoint = mock.endpoint();
    if (tweak) tweak(*settings);
    return started_state(settings, std::make_shared<std::vector<std::string>>(), std::make_shared<BuildLog>(), nullptr,
                         Pipelines{.specs = specs, .bugs = bugs});
  }
};

TEST_F(AnswerToolTest, UnknownAxisIsRefusedBeforeAnythingElseRuns) {
  // A state that was never started fails when it is used, as the check after the loop shows, so
  // the refusals prove that the axis is tested before the state. Names are matched exactly:
  // "Specs" is refused.
  ServerState never_started;
  for (const char* axis : {"bug_memory", "Specs", "", "graph"}) {
    const Json reply = answer(never_started, context, "why?", axis);
    EXPECT_EQ(reply.dump(), Json({{"error", "unknown axis '" + std::string(axis) + "'; use specs|bugs|devops|code"}}).dump());
  }
  EXPECT_THAT(failure_of([&] { answer(never_started, context, "why?", "bugs"); }), HasSubstr("before main()"));
  EXPECT_TRUE(mock.bodies().empty());
}

TEST_F(AnswerToolTest, CitedAnswerFromTheTopChunksOfOneAxis) {
  mock.reply_with("\n\n  Refunds lost a cent [1].  \n");
  auto state = state_with();
  const Json reply = answer(*state, context, "Why was a cent lost?", "bugs", 2);
  // The order of the keys is part of the comparison.
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"axis", "project", "environment", "question", "model", "answer",
                                                      "sources", "grounded"}));
  EXPECT_EQ(reply["axis"], "bugs");
  EXPECT_EQ(reply["project"], "alpha");
  EXPECT_EQ(reply["question"], "Why was a cent lost?");
  EXPECT_EQ(reply["model"], "gpt-5-mini");
  // Blank space around the model's text is removed.
  EXPECT_EQ(reply["answer"], "Refunds lost a cent [1].");
  EXPECT_EQ(reply["sources"].dump(),
            R"([{"n":1,"doc_id":"BUG-1","chunk_id":"BUG-1::chunk-0000"},{"n":2,"doc_id":"BUG-2","chunk_id":"BUG-2::chunk-0000"}])");
  EXPECT_EQ(reply["grounded"], true);
  EXPECT_EQ(bugs->ks.back(), 2);
  const auto bodies = mock.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies[0], HasSubstr("Rounding lost a cent on refunds."));
  // The request carries the provider's prefix, while the reply names the bare model.
  EXPECT_THAT(bodies[0], HasSubstr("openai/gpt-5-mini"));

  // k absent or 0: the top_k setting.
  for (const std::optional<std::int64_t> k : {std::optional<std::int64_t>(), std::optional<std::int64_t>(0)}) {
    // Three of the four hits are cited, so 0 means the default here and not an empty result.
    EXPECT_EQ(answer(*state, context, "q", "bugs", k)["sources"].size(), 3u);
  }
}

TEST_F(AnswerToolTest, NothingRetrievedMeansNoModelCall) {
  auto state = state_with();
  const Json reply = answer(*state, context, "Anything?", "specs");
  EXPECT_EQ(reply["answer"], "No relevant sources found for this question.");
  EXPECT_EQ(reply["sources"], Json::array());
  EXPECT_EQ(reply["grounded"], false);
  // The fixture has a valid token and a working endpoint, so the absence of a request is the
  // tool's own choice.
  EXPECT_TRUE(mock.bodies().empty());
}

TEST_F(AnswerToolTest, ProviderAndSynthesisFailuresAfterRetrieval) {
  {
    // The token is missing within this block; the states made further down need it again.
    util::env::ScopedVar no_token("TOVIK_GHMODELS_TOKEN", std::nullopt);
    auto state = state_with();
    EXPECT_EQ(answer(*state, context, "q", "specs").dump(),
              Json({{"error",
                     "answer requires an LLM provider \u2014 set TOVIK_GHMODELS_TOKEN, or TOVIK_LLM_PROVIDER=azure "
                     "with TOVIK_AZURE_OPENAI_ENDPOINT/KEY."},
                    {"axis", "specs"}})
                  .dump());
    // Retrieval had already run when the provider was found missing. As specs finds nothing, this
    // also shows that the provider is checked before the reply for no sources.
    EXPECT_EQ(specs->questions.size(), 1u);
  }
  // The token is valid here, so the refusal comes from the model name, and the cause is given in
  // brackets.
  auto unknown_model = state_with([](config::Settings& s) { s.answer_model = "no-such-model"; });
  const Json refused = answer(*unknown_model, context, "q", "bugs");
  EXPECT_EQ(keys_of(refused), (std::vector<std::string>{"error", "axis"}));
  EXPECT_THAT(refused["error"].get<std::string>(), ::testing::StartsWith("answer requires an LLM provider (Unknown model"));
  EXPECT_THAT(refused["error"].get<std::string>(), ::testing::EndsWith(")"));
  EXPECT_EQ(bugs->questions.size(), 1u);

  // The body is still a well-formed completion, so it is the status that makes the synthesis fail.
  mock.reply_with("overloaded", 503);
  auto state = state_with();
  EXPECT_EQ(answer(*state, context, "q", "devops")["grounded"], false);  // nothing retrieved: no call to fail
  const Json failing = answer(*state, context, "q", "bugs");
  EXPECT_EQ(keys_of(failing), (std::vector<std::string>{"error", "axis"}));
  EXPECT_THAT(failing["error"].get<std::string>(), ::testing::StartsWith("answer synthesis failed: "));
  EXPECT_THAT(failing["error"].get<std::string>(), HasSubstr("503"));
}

}  // namespace
}  // namespace tovik::server
