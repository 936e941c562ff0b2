// The blob container against the storage emulator: the emulator checks every
// Shared Key signature, so a wrong string-to-sign fails these tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/azurite.h"
#include "support/loopback_server.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "tovik/util/fs.h"
#include "tovik/azure/blob_container.h"
#include "tovik/azure/blob_lease.h"
#include "tovik/azure/errors.h"

namespace tovik::azure {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Against a stand-in that misbehaves: a read answered 503 is tried again with back-off until it
// succeeds, a write is tried once, a listing whose pages never end is cut off at the bound of
// what one call holds, a page's answer longer than a page of the size asked for can hold is
// refused however it comes, and a listing cut off on the way is read again as any other read is.
TEST(BlobContainerService, ReadsAreTriedAgainWritesOnceAndEndlessListingsCutOff) {
  testing::LoopbackServer service;
  std::atomic<int> gets{0};
  std::atomic<int> puts{0};
  service.server().Get(R"(/acct/c/blob)", [&](const httplib::Request&, httplib::Response& res) {
    if (++gets <= 2) {
      res.status = 503;
      res.set_header("x-ms-error-code", "ServerBusy");
      return;
    }
    res.set_content("content", "application/octet-stream");
  });
  service.server().Put(R"(/acct/c/blob)", [&](const httplib::Request&, httplib::Response& res) {
    ++puts;
    res.status = 503;
  });
  // Pages of 1 MiB, each naming a next one (up to 200, so a client that never stops still ends).
  std::atomic<int> pages{0};
  service.server().Get(R"(/acct/c)", [&](const httplib::Request&, httplib::Response& res) {
    const std::string marker = ++pages < 200 ? "<NextMarker>again</NextMarker>" : "";
    res.set_content("<EnumerationResults><Blobs>" + std::string(1 << 20, ' ') + "</Blobs>" + marker +
                        "</EnumerationResults>",
                    "application/xml");
  });
  // One page's answer longer than the page asked for can hold, announced or not.
  std::atomic<int> long_pages{0};
  std::string asked_for;
  service.server().Get(R"(/acct/e)", [&](const httplib::Request& req, httplib::Response& res) {
    asked_for = req.get_param_value("maxresults");
    const std::string page = "<EnumerationResults><Blobs>" + std::string(MAX_LISTING_PAGE_BYTES, ' ') +
                             "</Blobs><NextMarker/></EnumerationResults>";
    if (++long_pages % 2 == 1) {
      res.set_content(page, "application/xml");
      return;
    }
    res.set_chunked_content_provider("application/xml", [page](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= page.size()) {
        sink.done();
        return true;
      }
      sink.write(page.data() + offset, std::min<std::size_t>(64 * 1024, page.size() - offset));
      return true;
    });
  });
  // A listing cut off on the way, first mid-answer, then after a whole answer that ends early.
  std::atomic<int> listings{0};
  const std::string listing = "<EnumerationResults><Blobs><Blob><Name>a</Name><Properties><Content-Length>3"
                              "</Content-Length></Properties></Blob></Blobs><NextMarker/></EnumerationResults>";
  service.server().Get(R"(/acct/d)", [&](const httplib::Request&, httplib::Response& res) {
    const int n = ++listings;
    if (n == 1) {
      res.set_content_provider(listing.size(), "application/xml", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write(listing.data(), 20);
        return offset == 0;  // closes short of the length announced
      });
      return;
    }
    res.set_content(n == 2 ? listing.substr(0, listing.find("</Blobs>")) : listing, "application/xml");
  });
  service.start();
  const BlobContainer container(
      StorageClient(parse_connection_string("DefaultEndpointsProtocol=http;AccountName=acct;AccountKey=a2V5;"
                                            "BlobEndpoint=" + service.url("/acct") + ";"),
                    Service::Blob),
      "c");
  EXPECT_EQ(container.get("blob"), "content");
  EXPECT_EQ(gets, 3);
  EXPECT_THROW(container.put("blob", "data"), AzureError);
  EXPECT_EQ(puts, 1);
  EXPECT_THROW(container.list(), AzureAnswerTooLarge);
  EXPECT_LE(pages, 64);
  const BlobContainer other(
      StorageClient(parse_connection_string("DefaultEndpointsProtocol=http;AccountName=acct;AccountKey=a2V5;"
                                            "BlobEndpoint=" + service.url("/acct") + ";"),
                    Service::Blob),
      "d");
  const BlobContainer long_page(
      StorageClient(parse_connection_string("DefaultEndpointsProtocol=http;AccountName=acct;AccountKey=a2V5;"
                                            "BlobEndpoint=" + service.url("/acct") + ";"),
                    Service::Blob),
      "e");
  for (int announced = 0; announced < 2; ++announced) {
    try {
      long_page.list();
      ADD_FAILURE() << "a page longer than a page holds was read";
    } catch (const AzureAnswerTooLarge& e) {
      EXPECT_THAT(e.what(), HasSubstr("listing of e: a page's answer passed " + std::to_string(MAX_LISTING_PAGE_BYTES) +
                                      " bytes, more than a page of 500 blobs holds"));
    }
  }
  EXPECT_EQ(long_pages, 2);  // neither is tried again
  EXPECT_EQ(asked_for, std::to_string(LISTING_PAGE_BLOBS));
  const auto items = other.list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "a");
  EXPECT_EQ(listings, 3);
}

// Calls that share a deadline (a start's): each ends by it, and once a read of a service timed out
// the service is asked nothing more, a later call failing at once with the reason; another
// service, and a client without the shared deadline, are still asked.
TEST(StorageClientSharedDeadline, AServiceWhoseReadTimedOutIsAskedNothingMore) {
  testing::SlowHeadsPort slow;
  testing::SlowHeadsPort other;
  const auto account = [](const testing::SlowHeadsPort& port) {
    return parse_connection_string("DefaultEndpointsProtocol=http;AccountName=acct;AccountKey=a2V5;BlobEndpoint=" +
                                   port.url("/acct") + ";");
  };
  const auto now = std::chrono::steady_clock::now;
  auto shared = std::make_shared<util::peer::SharedDeadline>(now() + std::chrono::hours(1));
  const StorageClient client(account(slow), Service::Blob, nullptr, {.shared_deadline = shared});
  // The call's own deadline is the nearer one here; the first read's tries end by it.
  EXPECT_THROW(client.send({.method = "GET", .path = "/c/a", .deadline = now() + std::chrono::milliseconds(1500)}),
               AzureError);
  const int asked = slow.requests();
  EXPECT_GE(asked, 1);
  ASSERT_EQ(shared->given_up().size(), 1u);
  EXPECT_THAT(shared->given_up().begin()->second, HasSubstr(slow.url("/acct") + " did not answer a read in time ("));
  for (const char* method : {"GET", "PUT"}) {
    try {
      client.send({.method = method, .path = "/c/b"});
      ADD_FAILURE() << method << " was answered";
    } catch (const AzureError& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::string(method) + " " + slow.url("/acct/c/b") + " not sent: " +
                                      slow.url("/acct") + " did not answer a read in time ("));
    }
  }
  EXPECT_EQ(slow.requests(), asked);

  // A write that times out gives up nothing; the shared deadline, once passed, ends every call
  // before it is sent.
  const StorageClient beside(account(other), Service::Blob, nullptr, {.shared_deadline = shared});
  EXPECT_THROW(beside.send({.method = "PUT", .path = "/c/a", .deadline = now() + std::chrono::milliseconds(500)}),
               AzureError);
  EXPECT_EQ(shared->given_up().size(), 1u);
  const int sent_before = other.requests();
  auto passed = std::make_shared<util::peer::SharedDeadline>(now());
  try {
    StorageClient(account(other), Service::Blob, nullptr, {.shared_deadline = passed}).send({.path = "/c/a"});
    ADD_FAILURE() << "a call past the shared deadline was sent";
  } catch (const AzureError& e) {
    EXPECT_THAT(e.what(), HasSubstr("not sent: the deadline of the work it is part of has passed"));
  }
  EXPECT_EQ(other.requests(), sent_before);
}

TEST(BlobContainerEmulator, PutGetReplaceMissingAndOutage) {
  if (!testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  testing::Azurite azurite{testing::Azurite::Storage::Memory, testing::Azurite::Services::Blob};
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
  testing::Azurite azurite{testing::Azurite::Storage::Memory, testing::Azurite::Services::Blob};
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
  EXPECT_TRUE(container.get_to("big/copy.bin", [&](std::string_view piece) { streamed.append(piece); }, content.size()));
  EXPECT_EQ(streamed, content);
  // A blob larger than where it goes has room for is refused by its head, before a byte is handed on.
  EXPECT_THROW(container.get_to("big/copy.bin", [&](std::string_view) { ADD_FAILURE() << "handed on"; }, content.size() - 1),
               AzureAnswerTooLarge);
  EXPECT_EQ(container.properties("big/copy.bin")->metadata, (BlobMetadata{{"sha256", "abc"}}));
  EXPECT_FALSE(container.get_to("big/none", [&](std::string_view) { ADD_FAILURE() << "an error body was handed on"; }, 1));
  EXPECT_THROW(container.copy("big/none", "big/other"), AzureError);
}

// A conditional write lands only on the version it was read as, or only where
// there is none yet; otherwise it is refused and the blob stays as it was.
TEST(BlobContainerEmulator, ConditionalWritesNeverReplaceAVersionTheyDidNotRead) {
  if (!testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  testing::Azurite azurite{testing::Azurite::Storage::Memory, testing::Azurite::Services::Blob};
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

  // Copies and uploads in blocks take the same conditions, on both ends of a copy.
  const auto third = container.properties("m.json");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->etag, container.get_tagged("m.json")->etag);
  container.copy("m.json", "n.json", WriteCondition::absent(), third->etag);
  EXPECT_EQ(container.get("n.json"), "third");
  const auto copied = container.properties("n.json");
  for (const auto& [source_etag, target] : {std::pair{first->etag, WriteCondition::as_found(copied)},
                                           std::pair{third->etag, WriteCondition::absent()},
                                           std::pair{third->etag, WriteCondition::unchanged(first->etag)}}) {
    EXPECT_THROW(container.copy("m.json", "n.json", target, source_etag), BlobConditionFailed);
  }
  testing::TempDir dir;
  util::fs::write_file(dir / "big", std::string(3000, 'b'));
  const UploadOptions blocks{.single_put_limit = 1024, .block_size = 1024};
  EXPECT_THROW(container.put_file("n.json", dir / "big", {}, blocks, WriteCondition::unchanged(first->etag)),
               BlobConditionFailed);
  EXPECT_EQ(container.get("n.json"), "third");
  container.put_file("n.json", dir / "big", {}, blocks, WriteCondition::as_found(copied));
  EXPECT_EQ(container.get("n.json"), std::string(3000, 'b'));
  // A listing gives each blob's size.
  for (const auto& item : container.list()) EXPECT_EQ(item.size, container.properties(item.name)->size) << item.name;
}

// A lease keeps a blob to one writer: every other write is refused for the
// lease (never taken for another writer's version), a second writer waits for
// it a bounded time and gives up while the holder renews it, and the lease of
// a holder that died ends with its duration.
TEST(BlobContainerEmulator, ALeaseKeepsABlobToOneWriterUntilReleasedOrExpired) {
  if (!testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)";
  testing::Azurite azurite{testing::Azurite::Storage::Memory, testing::Azurite::Services::Blob};
  BlobContainer container(StorageClient(parse_connection_string(azurite.connection_string()), Service::Blob), "leased");
  container.create();
  container.put("z/manifest.json", "m");
  const std::string etag = container.get_tagged("z/manifest.json")->etag;

  // A holder that dies: it never renews nor releases its lease.
  const std::string dead = container.acquire_lease("z/manifest.json", std::chrono::seconds(15));
  EXPECT_THROW(container.acquire_lease("z/manifest.json", std::chrono::seconds(15)), BlobLeaseRefused);
  for (const auto& condition : {WriteCondition{}, WriteCondition::unchanged(etag)}) {
    EXPECT_THROW(container.put("z/manifest.json", "other", {}, condition), BlobLeaseRefused);
  }
  EXPECT_THROW(container.put("z/manifest.json", "other", {}, WriteCondition::unchanged("\"stale\"").under_lease(dead)),
               BlobConditionFailed);
  EXPECT_EQ(container.get("z/manifest.json"), "m");

  // The next writer waits until the dead holder's lease ends.
  int waited = 0;
  const LeaseTiming timing{.duration = std::chrono::seconds(15), .patience = std::chrono::seconds(60)};
  auto holder = std::make_unique<HeldLease>(container, "z/manifest.json", timing, [&] { ++waited; });
  EXPECT_EQ(waited, 1);
  EXPECT_THROW(container.put("z/manifest.json", "late", {}, WriteCondition{}.under_lease(dead)), BlobLeaseRefused);

  // It renews its lease past its duration: a writer waiting longer than that gives up, in one line.
  int gave_up_after = 0;
  try {
    HeldLease(container, "z/manifest.json", {.duration = std::chrono::seconds(15), .patience = std::chrono::seconds(20)},
              [&] { ++gave_up_after; });
    ADD_FAILURE() << "a renewed lease was taken";
  } catch (const BlobLeaseRefused& e) {
    EXPECT_EQ(e.error_code(), "LeaseAlreadyPresent");
    EXPECT_THAT(e.what(), Not(HasSubstr("\n")));
  }
  EXPECT_EQ(gave_up_after, 1);
  EXPECT_TRUE(holder->held());
  container.put("z/manifest.json", "theirs", {}, WriteCondition::unchanged(etag).under_lease(holder->id()));
  EXPECT_EQ(container.get("z/manifest.json"), "theirs");

  // Released with its holder: the next writer takes it at once.
  holder.reset();
  const HeldLease next(container, "z/manifest.json", {.duration = std::chrono::seconds(15), .patience = {}},
                       [] { ADD_FAILURE() << "waited for a released lease"; });
  EXPECT_TRUE(next.held());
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
