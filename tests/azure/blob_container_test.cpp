// The blob container against the storage emulator: the emulator checks every
// Shared Key signature, so a wrong string-to-sign fails these tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/azurite.h"
#include "support/temp_dir.h"
#include "tovik/util/fs.h"
#include "tovik/azure/blob_container.h"
#include "tovik/azure/errors.h"

namespace tovik::azure {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(BlobContainerEmulator, PutGetReplaceMissingAndOutage) {
  if (!testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  testing::Azurite azurite;
  const auto account = parse_connection_string(azurite.connection_string());
  BlobContainer container(StorageClient(account, Service::Blob), "snapshots");

  EXPECT_EQ(BlobContainer(StorageClient(account, Service::Blob), "absent").get("x"), std::nullopt);
  EXPECT_TRUE(container.create());
  EXPECT_TRUE(container.create());  // already there
  EXPECT_EQ(container.get("p/zones/specs/current.jsonl.gz"), std::nullopt);

  const std::string binary("\x1f\x8b\0\xff payload", 12);
  container.put("p/zones/specs/current.jsonl.gz", binary);
  EXPECT_EQ(container.get("p/zones/specs/current.jsonl.gz"), binary);
  container.put("p/zones/specs/current.jsonl.gz", "second");
  EXPECT_EQ(container.get("p/zones/specs/current.jsonl.gz"), "second");
  container.put("odd name/ü+%.json", "");
  EXPECT_EQ(container.get("odd name/ü+%.json"), "");

  // Listings give names as stored, markup characters included, with their times.
  container.put("a&b<'c'>.json", "");
  std::vector<std::string> names;
  for (const auto& item : container.list()) {
    names.push_back(item.name);
    EXPECT_GT(item.last_modified, std::chrono::system_clock::time_point{}) << item.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a&b<'c'>.json", "odd name/ü+%.json", "p/zones/specs/current.jsonl.gz"}));
  ASSERT_EQ(container.list("p/").size(), 1u);
  EXPECT_EQ(container.list("p/").front().name, "p/zones/specs/current.jsonl.gz");
  EXPECT_TRUE(BlobContainer(StorageClient(account, Service::Blob), "absent").list().empty());

  // A wrong key is refused by the service and is an error, never "absent".
  StorageAccount wrong = account;
  wrong.account_key = "wrong key bytes";
  try {
    BlobContainer(StorageClient(wrong, Service::Blob), "snapshots").get("p/zones/specs/current.jsonl.gz");
    ADD_FAILURE() << "a wrong key was accepted";
  } catch (const AzureError& e) {
    EXPECT_EQ(e.status(), 403);
  }

  azurite.stop();
  try {
    container.get("p/zones/specs/current.jsonl.gz");
    ADD_FAILURE() << "a stopped emulator answered";
  } catch (const AzureError& e) {
    EXPECT_EQ(e.status(), 0);
    EXPECT_THAT(e.what(), Not(HasSubstr(azurite.key())));
  }
}

TEST(BlobContainerEmulator, FilesGoInBlocksWithTheirMetadataAndCopiesStayInTheService) {
  if (!testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  testing::Azurite azurite;
  testing::TempDir dir;
  BlobContainer container(StorageClient(parse_connection_string(azurite.connection_string()), Service::Blob), "blocks");
  container.create();
  std::string content;
  for (int i = 0; i < 5000; ++i) content += static_cast<char>((i * 7919) % 251);
  util::fs::write_file(dir / "payload", content);

  // Small limits: 5000 bytes go as five blocks of 1 KiB and a last one, two at a time.
  for (const UploadOptions& options : {UploadOptions{.single_put_limit = 1024, .block_size = 1024, .in_flight = 2},
                                       UploadOptions{}}) {
    container.put_file("big/blob.bin", dir / "payload", {{"sha256", "abc"}}, options);
    EXPECT_EQ(container.get("big/blob.bin"), content);
    const auto properties = container.properties("big/blob.bin");
    ASSERT_TRUE(properties);
    EXPECT_EQ(properties->size, content.size());
    EXPECT_EQ(properties->metadata, (BlobMetadata{{"sha256", "abc"}}));
  }
  EXPECT_EQ(container.properties("big/none"), std::nullopt);

  container.copy("big/blob.bin", "big/copy.bin");
  std::string streamed;
  EXPECT_TRUE(container.get_to("big/copy.bin", [&](std::string_view piece) { streamed.append(piece); }));
  EXPECT_EQ(streamed, content);
  EXPECT_EQ(container.properties("big/copy.bin")->metadata, (BlobMetadata{{"sha256", "abc"}}));
  EXPECT_FALSE(container.get_to("big/none", [&](std::string_view) { ADD_FAILURE() << "an error body was handed on"; }));
  EXPECT_THROW(container.copy("big/none", "big/other"), AzureError);
}

// A conditional write lands only on the version it was read as, or only where
// there is none yet; otherwise it is refused and the blob stays as it was.
TEST(BlobContainerEmulator, ConditionalWritesNeverReplaceAVersionTheyDidNotRead) {
  if (!testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  testing::Azurite azurite;
  BlobContainer container(StorageClient(parse_connection_string(azurite.connection_string()), Service::Blob), "kept");
  container.create();
  EXPECT_EQ(container.get_tagged("m.json"), std::nullopt);

  container.put("m.json", "first", {}, WriteCondition::absent());
  const auto first = container.get_tagged("m.json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "first");
  EXPECT_FALSE(first->etag.empty());

  container.put("m.json", "second", {}, WriteCondition::unchanged(first->etag));
  const auto second = container.get_tagged("m.json");
  ASSERT_TRUE(second);
  EXPECT_NE(second->etag, first->etag);
  for (const auto& stale : {WriteCondition::unchanged(first->etag), WriteCondition::absent()}) {
    EXPECT_THROW(container.put("m.json", "lost", {}, stale), BlobConditionFailed);
    EXPECT_EQ(container.get("m.json"), "second");
  }
  container.put("m.json", "third");  // unconditional, as before
  EXPECT_EQ(container.get("m.json"), "third");
}

TEST(TableSigningEmulator, TableVariantIsAcceptedAndAWrongKeyRefused) {
  if (!testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  testing::Azurite azurite;
  const auto account = parse_connection_string(azurite.connection_string());
  const StorageCall create{.method = "POST",
                           .path = "/Tables",
                           .headers = {{"Content-Type", "application/json"},
                                       {"Accept", "application/json;odata=nometadata"},
                                       {"DataServiceVersion", "3.0"},
                                       {"Prefer", "return-no-content"}},
                           .body = R"({"TableName":"tovikauthz"})"};
  EXPECT_EQ(StorageClient(account, Service::Table).send(create).status, 204);
  EXPECT_EQ(StorageClient(account, Service::Table).send(create).status, 409);
  const StorageCall list{.method = "GET", .path = "/tovikauthz()", .headers = {{"Accept", "application/json;odata=nometadata"}}};
  const auto listed = StorageClient(account, Service::Table).send(list);
  EXPECT_EQ(listed.status, 200);
  EXPECT_THAT(listed.body, HasSubstr("\"value\""));
  StorageAccount wrong = account;
  wrong.account_key = "wrong key bytes";
  EXPECT_EQ(StorageClient(wrong, Service::Table).send(list).status, 403);
}

}  // namespace
}  // namespace tovik::azure
