/*
 * Tests query expansion, which turns a query into a few lower-case keywords taken from its
 * translation. Real SentencePiece models cut the query into pieces and join the translated pieces,
 * while FakeTranslator sits between them with a scripted reply or an echo. A test builds an
 * expander on a folder of such models, then checks the returned text, the fake's counters and the
 * captured log lines. Answers are cached process-wide by query and model name, so a new test needs
 * a query no other test has used, or it may get that test's answer.
 */
#include "tovik/pipelines/query_expansion.h"

#include "tovik/config/settings.h"
#include "tovik/util/log.h"

#include "support/spm_models.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace tovik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using util::log::Level;
using util::log::LogCapture;

const std::vector<std::string> kEnglish = {"the dog barks loudly", "the cat sleeps on the mat", "a dog and a cat"};
const std::vector<std::string> kGerman = {"der hund bellt laut", "die katze schlaeft", "ein hund und eine katze"};

// Pretends to translate: records the pieces it gets, answers with scripted
// pieces or, by default, echoes its input.
struct FakeTranslator {
  std::atomic<int> loads = 0;
  std::atomic<int> calls = 0;
  std::vector<std::string> last_input;
  std::optional<std::vector<std::string>> reply;
  std::function<void()> on_translate = [] {};
  std::function<void()> on_load = [] {};

  struct Model : infer::PieceTranslator {
    // Not owned: the fake has to outlive the expander that holds this model, which the tests
    // ensure by declaring it first.
    FakeTranslator* owner;
    explicit Model(FakeTranslator* o) : owner(o) {}
    std::vector<std::string> translate(const std::vector<std::string>& pieces) const override {
      // Counted before the hook runs, so an attempt that throws still shows in calls but leaves
      // last_input as it was.
      ++owner->calls;
      owner->on_translate();
      owner->last_input = pieces;
      return owner->reply.value_or(pieces);
    }
  };

  // The loader ignores the path it is given, so a test folder needs tokenizer files and no
  // translation model.
  LocalTranslatorOptions options() {
    return {.loader = [this](const std::filesystem::path&) -> std::shared_ptr<infer::PieceTranslator> {
      on_load();
      ++loads;
      return std::make_shared<Model>(this);
    }};
  }
};

// Training happens once for the suite; a test then copies the models it wants under the file names
// it wants, since those names decide which side a model serves.
class QueryExpansionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = new testing::TempDir();
    testing::train_sentencepiece(*models_ / "english.model", kEnglish);
    testing::train_sentencepiece(*models_ / "german.model", kGerman);
    testing::train_sentencepiece(*models_ / "english-bytes.model", kEnglish, 320, true);
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }
  // A model folder holding the trained models under the given names.
  std::filesystem::path folder(const std::vector<std::pair<std::string, std::string>>& files) {
    // dirs_ keeps the folder until the fixture is destroyed, after the test's own expanders are
    // gone; they read the files at the first query, not when built.
    auto dir = dirs_.emplace_back(std::make_unique<testing::TempDir>())->path();
    for (const auto& [model, name] : files) std::filesystem::copy_file(*models_ / model, dir / name);
    return dir;
  }

  static testing::TempDir* models_;
  std::vector<std::unique_ptr<testing::TempDir>> dirs_;
};
testing::TempDir* QueryExpansionTest::models_ = nullptr;

TEST(NoOpExpander, ContributesNothing) {
  NoOpExpander noop;
  EXPECT_EQ(noop.model_name(), "noop");
  EXPECT_EQ(noop.expand_sync("was ist das"), "");
  EXPECT_EQ(noop.expand("was ist das").get(), "");
}

TEST(BuildExpander, ChoosesByConfiguredPath) {
  testing::TempDir dir;
  LogCapture capture(Level::Debug);

  auto none = build_expander();
  EXPECT_NE(dynamic_cast<NoOpExpander*>(none.get()), nullptr);
  // The apostrophe pins the quoting: the log puts the path in double quotes and leaves the
  // apostrophe unescaped.
  const std::string missing = (dir / "it's-missing").string();
  auto absent = build_expander(missing);
  EXPECT_NE(dynamic_cast<NoOpExpander*>(absent.get()), nullptr);
  config::Settings settings;
  settings.query_expansion_local_path = dir.path().string();
  auto local = build_expander(&settings);
  ASSERT_NE(dynamic_cast<LocalCTranslate2Expander*>(local.get()), nullptr);
  EXPECT_EQ(local->model_name(), "local/opus-mt-mul-en");

  EXPECT_THAT(
      capture.lines(),
      ElementsAre(
          "DEBUG tovik.query_expansion: query_expansion: no local path configured — NoOp",
          "WARNING tovik.query_expansion: query_expansion: local model path \"" + missing + "\" does not exist — NoOp",
          "DEBUG tovik.query_expansion: query_expansion: LocalCTranslate2Expander (" + dir.path().string() + ")"));
}

TEST(LocalCTranslate2Expander, KeywordsOfATranslation) {
  struct Case {
    std::string translation;
    std::string keywords;
  };
  // One non-letter drops the whole word between spaces, so "password?" vanishes and is not
  // trimmed. The first eight words that pass are kept; the digits in the fourth case take up no
  // place. Lower-casing goes beyond ASCII and turns the last Σ of ΟΔΟΣ into ς.
  const std::vector<Case> cases = {
      {"How do I reset the password?", "how do i reset the"},
      {"Error 404: page not-found, isn't it", "error page it"},
      {"one two three four five six seven eight nine ten", "one two three four five six seven eight"},
      {"1 2 3 one 4 two three four five six seven eight", "one two three four five six seven eight"},
      {"HELLO Wörld", "hello wörld"},
      {"ΟΔΟΣ Привет 東京", "οδος привет 東京"},
      {"cafe\xCC\x81 menu", "menu"},  // a combining mark is not a letter
      {"  \t 42 !!! ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LocalCTranslate2Expander::keywords_of(c.translation), c.keywords) << c.translation;
}

TEST_F(QueryExpansionTest, OneModelServesBothSides) {
  FakeTranslator translator;
  LocalCTranslate2Expander expander(folder({{"english.model", "tokenizer.model"}}), translator.options());
  EXPECT_EQ(translator.loads, 0);
  // The fake echoes, so the answer is the query less the "1", which is no word; the second "the"
  // stays, as keywords are not made unique.
  EXPECT_EQ(expander.expand_sync("the dog sleeps on the mat 1"), "the dog sleeps on the mat");
  ASSERT_FALSE(translator.last_input.empty());
  EXPECT_EQ(translator.last_input.front().rfind("\xE2\x96\x81", 0), 0u);  // pieces start at a word boundary mark
}

TEST_F(QueryExpansionTest, SourceAndTargetModelsServeTheirOwnSide) {
  // Only a model with byte pieces decodes "<0x64>" as the byte "d".
  const std::vector<std::string> reply = {"\xE2\x96\x81", "<0x64>", "<0x6F>", "<0x67>"};
  FakeTranslator translator;
  translator.reply = reply;
  LocalCTranslate2Expander expander(folder({{"german.model", "source.spm"}, {"english-bytes.model", "target.spm"}}),
                                    translator.options());
  EXPECT_EQ(expander.expand_sync("der hund bellt"), "dog");
  // Joined again because the German model may cut a word into several pieces; the joined text is
  // the same for any cut.
  std::string source_side;
  for (const auto& piece : translator.last_input) source_side += piece;
  EXPECT_EQ(source_side,
            "\xE2\x96\x81"
            "der"
            "\xE2\x96\x81"
            "hund"
            "\xE2\x96\x81"
            "bellt");

  FakeTranslator same;
  same.reply = reply;
  // Without target.spm the source model also joins the reply. It has no byte pieces, so the hex
  // names stay as text and the keyword rule drops them. The query differs from the one above,
  // which would bring "dog" back from the cache.
  LocalCTranslate2Expander german_only(folder({{"german.model", "source.spm"}}), same.options());
  EXPECT_EQ(german_only.expand_sync("der hund bellt laut"), "");  // "<0x64><0x6F><0x67>" is no word
}

TEST_F(QueryExpansionTest, MissingSourceModelFailsQuietlyWithTheNamesTried) {
  LogCapture capture(Level::Debug);
  FakeTranslator translator;
  // target.spm is not among the names tried for the source side, so this folder fails although it
  // holds a usable model.
  const auto dir = folder({{"english.model", "target.spm"}});
  LocalCTranslate2Expander expander(dir, translator.options());
  EXPECT_EQ(expander.expand_sync("missing source query"), "");
  EXPECT_EQ(expander.expand_sync("missing source query"), "");
  const std::string error =
      "SentencePiece model not found in " + dir.string() + " (tried: ['source.spm', 'tokenizer.model', 'vocab.spm'])";
  // Two failed queries give three lines: the first logs a warning and a debug line, the second the
  // debug line alone. The second debug line also shows that the failure was not cached as an empty
  // answer.
  EXPECT_THAT(capture.lines(),
              ElementsAre("WARNING tovik.query_expansion: query_expansion: translation model in " + dir.string() +
                              " could not be loaded, queries go on without expansion: " + error,
                          "DEBUG tovik.query_expansion: LocalCTranslate2Expander: " + error,
                          "DEBUG tovik.query_expansion: LocalCTranslate2Expander: " + error));

  // Once the file is there, the next query loads the whole model again.
  std::filesystem::copy_file(dir / "target.spm", dir / "vocab.spm");
  EXPECT_EQ(expander.expand_sync("missing source query"), "missing source query");
}

TEST_F(QueryExpansionTest, AnswersAreCachedProcessWideByQueryAndModelName) {
  FakeTranslator first;
  LocalCTranslate2Expander one(folder({{"english.model", "tokenizer.model"}}), first.options());
  EXPECT_EQ(one.expand_sync("the cat barks"), "the cat barks");
  EXPECT_EQ(one.expand_sync("the cat barks"), "the cat barks");
  EXPECT_EQ(first.calls, 1);

  FakeTranslator second;
  LocalCTranslate2Expander other(folder({{"german.model", "tokenizer.model"}}), second.options());
  EXPECT_EQ(other.expand_sync("the cat barks"), "the cat barks");
  // Folder and tokenizer differ but the model name does not, so the cached answer is given before
  // a translator is loaded.
  EXPECT_EQ(second.loads, 0);

  // An empty answer is an answer and is cached too.
  EXPECT_EQ(one.expand_sync("42 17"), "");
  EXPECT_EQ(one.expand_sync("42 17"), "");
  EXPECT_EQ(first.calls, 2);
}

TEST_F(QueryExpansionTest, FailedTranslationIsNotCached) {
  LogCapture capture(Level::Debug);
  FakeTranslator translator;
  int failures = 1;
  translator.on_translate = [&] {
    // The post-decrement compares 1 first and throws, then 0 and lets the second attempt pass.
    if (failures-- > 0) throw std::runtime_error("decoder blew up");
  };
  LocalCTranslate2Expander expander(folder({{"english.model", "tokenizer.model"}}), translator.options());
  EXPECT_EQ(expander.expand_sync("the mat"), "");
  EXPECT_EQ(expander.expand_sync("the mat"), "the mat");
  EXPECT_EQ(translator.calls, 2);
  EXPECT_THAT(capture.lines(), ElementsAre("DEBUG tovik.query_expansion: LocalCTranslate2Expander: decoder blew up"));
}

TEST_F(QueryExpansionTest, AsynchronousExpandCachesLikeTheSynchronousOne) {
  FakeTranslator translator;
  LocalCTranslate2Expander expander(folder({{"english.model", "tokenizer.model"}}), translator.options());
  EXPECT_EQ(expander.expand("a dog on the mat").get(), "a dog on the mat");
  EXPECT_EQ(expander.expand_sync("a dog on the mat"), "a dog on the mat");
  EXPECT_EQ(translator.calls, 1);
}

TEST_F(QueryExpansionTest, TranslatorThatCannotLoadGivesEmptyExpansions) {
  LogCapture capture(Level::Debug);
  // Without options the expander uses its own loader, which finds no translation model in a folder
  // that holds just a tokenizer.
  LocalCTranslate2Expander expander(folder({{"english.model", "tokenizer.model"}}));  // no translation model
  EXPECT_EQ(expander.expand_sync("no translator here"), "");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("WARNING tovik.query_expansion"));
  EXPECT_THAT(lines[1], HasSubstr("DEBUG tovik.query_expansion: LocalCTranslate2Expander: "));
}

}  // namespace
}  // namespace tovik
