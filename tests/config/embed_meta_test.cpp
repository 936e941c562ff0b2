/*
 * Checks the record, kept as embeddings.json in a store folder, of which model embedded each
 * collection. Verify compares the wanted pairs with that record, throws when a model differs and,
 * with record on, writes the missing entries. An entry gives way to another model only after
 * forget, or once its collection is known to hold no vectors, which a predicate tells verify and a
 * flag tells record_model. Each test works in its own temporary folder and compares either the
 * exact file text or the map that load returns.
 */
#include "tovik/config/embed_meta.h"

#include "support/temp_dir.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

namespace fs = std::filesystem;
namespace embed_meta = tovik::config::embed_meta;
using tovik::testing::TempDir;

namespace {

const std::string kMini = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2";
const std::string kCode = "jinaai/jina-embeddings-v2-base-code";

using tovik::util::fs::read_file;
// Folds the outcome of verify into one string, so that a check fits on one line: empty means it
// passed, anything else is the text of the refusal. Only the mismatch error is caught; another
// exception escapes and fails the test.
std::string mismatch(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& wanted,
                     bool record = false) {
  try {
    embed_meta::verify(dir, wanted, {.record = record});
  } catch (const embed_meta::EmbedModelMismatchError& error) {
    return error.what();
  }
  return "";
}

TEST(ConfigEmbedMeta, NoRecordPassesAndWritesOnlyWhenRecording) {
  TempDir tmp;
  const fs::path dir = tmp / "store";
  // With record off a missing record passes, and not even the store folder is created.
  EXPECT_EQ(mismatch(dir, {{"001_dev_specs", kMini}}), "");
  EXPECT_FALSE(fs::exists(dir));

  EXPECT_EQ(mismatch(dir, {{"001_dev_specs", kMini}, {"001_dev_code", kCode}}, true), "");
  // The whole text is compared, so layout counts too: two spaces of indent, no final line break,
  // and names in sorted order, with code before specs although they were passed the other way
  // round.
  EXPECT_EQ(read_file(dir / "embeddings.json"), "{\n  \"collections\": {\n    \"001_dev_code\": \"" + kCode +
                                               "\",\n    \"001_dev_specs\": \"" + kMini +
                                               "\"\n  },\n  \"version\": 1\n}");
  EXPECT_EQ(embed_meta::load(dir).size(), 2u);
}

TEST(ConfigEmbedMeta, MatchingRecordIsNotRewritten) {
  TempDir tmp;
  embed_meta::verify(tmp.path(), {{"001_dev_specs", kMini}}, {.record = true});
  const fs::path file = tmp / "embeddings.json";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Without this pause a rewrite could fall into the same clock tick as the first write and leave
  // an equal modification time, which would hide it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  embed_meta::verify(tmp.path(), {{"001_dev_specs", kMini}}, {.record = true});
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // Both are compared because a file swapped in by rename shows as a new inode, while a write in
  // place keeps the inode and changes only the time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST(ConfigEmbedMeta, MismatchNamesTheFirstCollectionAndWritesNothing) {
  TempDir tmp;
  tmp.write("embeddings.json",
        R"({"collections": {"a": "model-x", "b": "model-y", "n": null, "other": "z"}, "version": 7})");
  const std::string before = read_file(tmp / "embeddings.json");
  // The order of the wanted pairs decides which collection is named: 'new' has no entry and
  // passes, 'b' is the first that differs, and 'a' is not reported although it differs too. 'new'
  // must not be stamped either, as the unchanged file shows.
  EXPECT_EQ(mismatch(tmp.path(), {{"new", "m"}, {"b", "m"}, {"a", "m"}}, true),
            "Collection 'b' was embedded with 'model-y' but 'm' is configured. Vectors are model-specific: querying "
            "across models returns nonsense. Either restore the previous model, or re-embed with `tovik-admin "
            "reindex --project <slug> --force`.");
  EXPECT_EQ(read_file(tmp / "embeddings.json"), before);
  EXPECT_NE(mismatch(tmp.path(), {{"a", "Model-X"}}), "");  // case matters

  // null passes any model and is never replaced; other entries are kept; version rewritten as 1
  EXPECT_EQ(mismatch(tmp.path(), {{"n", "anything"}, {"c", "m"}}, true), "");
  EXPECT_EQ(read_file(tmp / "embeddings.json"),
            "{\n  \"collections\": {\n    \"a\": \"model-x\",\n    \"b\": \"model-y\",\n    \"c\": \"m\",\n"
            "    \"n\": null,\n    \"other\": \"z\"\n  },\n  \"version\": 1\n}");
}

TEST(ConfigEmbedMeta, UnusableRecordIsReportedAndKeptAside) {
  // Four ways to be unusable: no JSON at all, an array at the top, collections that are not an
  // object, and a byte order mark before otherwise valid JSON. Each counts as no record, so load
  // is empty and any model passes.
  for (const std::string content : {"not json", "[1]", R"({"collections": []})", "\xef\xbb\xbf{}"}) {
    TempDir tmp;
    tmp.write("embeddings.json", content);
    tovik::util::log::LogCapture capture;
    EXPECT_TRUE(embed_meta::load(tmp.path()).empty());
    EXPECT_EQ(mismatch(tmp.path(), {{"a", "m"}}), "");
    EXPECT_EQ(read_file(tmp / "embeddings.json"), content);  // record off: untouched

    // A recording call must not destroy what it could not read: the old bytes move to a file
    // beside it, and the new record starts with only the wanted pair.
    EXPECT_EQ(mismatch(tmp.path(), {{"a", "m"}}, true), "");
    EXPECT_EQ(embed_meta::load(tmp.path()), (embed_meta::EmbedModels{{"a", "m"}}));
    std::vector<fs::path> aside;
    // The end of the copy's name varies, so the folder is searched by prefix. Exactly one copy may
    // exist.
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      if (entry.path().filename().string().starts_with("embeddings.json.unreadable-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u) << content;
    EXPECT_EQ(read_file(aside[0]), content);
    // The capture also covers the reads made above, so the warning is searched for among all
    // messages instead of being expected at a fixed place.
    bool warned = false;
    for (const auto& message : capture.messages()) warned |= message.starts_with("kept the unreadable");
    EXPECT_TRUE(warned);
  }
}

TEST(ConfigEmbedMeta, WriteFailureIsAWarning) {
  TempDir tmp;
  // A plain file at the folder's path makes the write fail whatever the user's rights. Verify
  // still returns normally, because the loss of the record costs one warning and not the caller's
  // work.
  tmp.write("store", "a file where the folder should be");
  tovik::util::log::LogCapture capture;
  EXPECT_EQ(mismatch(tmp / "store", {{"a", "m"}}, true), "");
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_TRUE(capture.messages()[0].starts_with("could not record embedding metadata in " +
                                                (tmp / "store/embeddings.json").string() + ": "));
}

TEST(ConfigEmbedMeta, ForgetRemovesEntriesSoAReindexCanRecordAgain) {
  TempDir tmp;
  embed_meta::verify(tmp.path(), {{"001_dev_specs", "old"}, {"001_dev_code", "old"}, {"002_dev_specs", "old"}},
                     {.record = true});
  EXPECT_NE(mismatch(tmp.path(), {{"001_dev_specs", "new"}}, true), "");
  // The result counts the entries really removed: three names are given, 'absent' has no entry, so
  // it is 2. The refused call before it left the old entries in place, which is why forgetting is
  // needed at all.
  EXPECT_EQ(embed_meta::forget(tmp.path(), {"001_dev_specs", "001_dev_code", "absent"}), 2u);
  EXPECT_EQ(mismatch(tmp.path(), {{"001_dev_specs", "new"}}, true), "");
  EXPECT_EQ(embed_meta::load(tmp.path()),
            (embed_meta::EmbedModels{{"001_dev_specs", "new"}, {"002_dev_specs", "old"}}));
  // A folder that does not exist has nothing to forget and is no error.
  EXPECT_EQ(embed_meta::forget(tmp / "nowhere", {"x"}), 0u);
}

// With a predicate, only collections that hold vectors are bound to a model.
TEST(ConfigEmbedMeta, CollectionsWithoutVectorsPassAndAreNotStamped) {
  TempDir tmp;
  tmp.write("embeddings.json",
        R"({"collections": {"001_dev_specs": "old/model", "001_dev_code": "old/model"}, "version": 1})");
  // Only the code collection counts as filled; specs and bugs are empty for every call below.
  const auto holds = [](const std::string& collection) { return collection == "001_dev_code"; };
  struct Case {
    std::string collection;
    bool record;
    bool refused;
  };
  const Case cases[] = {
      {"001_dev_specs", false, false},  // recorded, empty: passes, entry kept by a reader
      {"001_dev_code", false, true},    // recorded, holds vectors: refused
      {"001_dev_code", true, true},
  };
  for (const auto& c : cases) {
    bool refused = false;
    try {
      embed_meta::verify(tmp.path(), {{c.collection, kMini}}, {.record = c.record, .holds_vectors = holds});
    } catch (const embed_meta::EmbedModelMismatchError&) {
      refused = true;
    }
    EXPECT_EQ(refused, c.refused) << c.collection << " record=" << c.record;
  }
  // Neither the reader that passed nor the two refused calls may have changed the record, so both
  // entries are still there.
  EXPECT_EQ(embed_meta::load(tmp.path()).size(), 2u);
  // A writer drops the entry of the empty collection and stamps neither empty one.
  embed_meta::verify(tmp.path(), {{"001_dev_specs", kMini}, {"001_dev_bugs", kMini}},
                     {.record = true, .holds_vectors = holds});
  EXPECT_EQ(embed_meta::load(tmp.path()), (embed_meta::EmbedModels{{"001_dev_code", "old/model"}}));
}

TEST(ConfigEmbedMeta, RecordModelStampsTheFirstVectorsOfACollection) {
  TempDir tmp;
  // The last argument says whether the collection already holds vectors. With false the model is
  // stamped over whatever was recorded; with true a different recorded model is refused and the
  // same one passes.
  embed_meta::record_model(tmp.path(), "001_dev_specs", kMini, false);
  EXPECT_EQ(embed_meta::load(tmp.path()), (embed_meta::EmbedModels{{"001_dev_specs", kMini}}));
  // Empty again (say the first write failed): another model replaces the entry.
  embed_meta::record_model(tmp.path(), "001_dev_specs", "tovik/hashed-ngrams-384", false);
  EXPECT_EQ(embed_meta::load(tmp.path()).at("001_dev_specs"), "tovik/hashed-ngrams-384");
  // Vectors of another model are never joined by these.
  EXPECT_THROW(embed_meta::record_model(tmp.path(), "001_dev_specs", kMini, true),
               embed_meta::EmbedModelMismatchError);
  EXPECT_NO_THROW(embed_meta::record_model(tmp.path(), "001_dev_specs", "tovik/hashed-ngrams-384", true));
  EXPECT_EQ(embed_meta::load(tmp.path()).at("001_dev_specs"), "tovik/hashed-ngrams-384");
}

}  // namespace
