// Zone payloads on a real store: export, apply, and the refusals that leave
// the store as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "snapshot/snapshot_homes.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/vector_payload.h"
#include "tovik/snapshot/zones.h"
#include "tovik/util/fs.h"

namespace stdfs = std::filesystem;

namespace tovik::snapshot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The project is not registered at first, and the exports of specs, meta and graph must neither
// fail nor create vectors.db. Specs still gives a payload that decodes to no ids, while meta and
// graph give an empty one.
TEST(ZonePayloads, ExportOfAMissingCollectionCreatesNothing) {
  StoreHome home;
  const std::string payload = build_zone_payload(home.settings(), "specs").read();
  EXPECT_TRUE(decode_vector_payload(payload).ids.empty());
  EXPECT_FALSE(stdfs::exists(home.persist() / "vectors.db"));
  EXPECT_TRUE(build_zone_payload(home.settings(), "meta").empty());
  EXPECT_TRUE(build_zone_payload(home.settings(), "graph").empty());
  home.register_project();
  // Rows in specs make the database exist, so the next export meets a store that lacks only the
  // bug_memory table.
  home.put_rows("001_prd_specs", {"a"});
  build_zone_payload(home.settings(), "bugs");
  // An unset dimension shows that exporting bugs did not create its table as a side effect.
  stores::LanceStore probe(home.persist(), "001_prd_bug_memory", stores::open_only);
  EXPECT_EQ(probe.table_dimension(), std::nullopt);
}

// The zone name picks the collection: bugs reads 001_prd_bug_memory, devops writes 001_prd_devops.
// The payload taken from one zone can therefore be applied to others.
TEST(ZonePayloads, VectorZoneMovesBetweenStoresAndChecksWidthsFirst) {
  StoreHome home;
  home.register_project();
  home.put_rows("001_prd_bug_memory", {"null pointer in login", "rounding in invoice"});
  const std::string payload = build_zone_payload(home.settings(), "bugs").read();

  // A collection of another width keeps its rows.
  home.put_rows("001_prd_specs", {"keep me"}, 5);
  try {
    apply_zone_payload(home.settings(), "specs", payload);
    ADD_FAILURE() << "a payload of width 3 went into a table of width 5";
  } catch (const PayloadError& e) {
    EXPECT_THAT(e.what(), HasSubstr("width 3 but the collection 001_prd_specs has width 5"));
  }
  // The surviving row shows that the widths are compared before the old rows are replaced.
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("keep me"));

  // A missing collection is created with the payload's width.
  apply_zone_payload(home.settings(), "devops", payload);
  EXPECT_THAT(home.texts("001_prd_devops"), ElementsAre("null pointer in login", "rounding in invoice"));
  stores::LanceStore devops(home.persist(), "001_prd_devops", stores::open_only);
  EXPECT_EQ(devops.table_dimension(), 3);

  // No rows: an existing collection is emptied, a missing one is not created.
  const std::string empty = encode_vector_payload({});
  // A payload without rows has no vector whose width could clash with the table's 3, so it goes
  // through and clears both rows.
  apply_zone_payload(home.settings(), "devops", empty);
  EXPECT_TRUE(home.texts("001_prd_devops").empty());
  // Without rows there is also no width to create a table with, so code must stay absent.
  apply_zone_payload(home.settings(), "code", empty);
  stores::LanceStore code(home.persist(), "001_prd_code", stores::open_only);
  EXPECT_EQ(code.table_dimension(), std::nullopt);
}

TEST(ZonePayloads, RefusalsLeaveTheStoreAlone) {
  StoreHome home;
  const std::string payload = encode_vector_payload(
      {{"a::chunk-0000"}, {{1.0f, 2.0f, 3.0f}}, {"text"}, {core::Metadata{{"doc_id", "a"}}}});
  EXPECT_THAT([&] { apply_zone_payload(home.settings(), "specs", payload); },
              ::testing::ThrowsMessage<PayloadError>(HasSubstr("'acme' is not registered in this store")));
  EXPECT_FALSE(stdfs::exists(home.persist() / "vectors.db"));
  // Zones go by their own names: bugs is one, while bug_memory is only the ending of its
  // collection's name. The mistake is the caller's, hence invalid_argument and not PayloadError.
  EXPECT_THAT([&] { build_zone_payload(home.settings(), "bug_memory"); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("unknown snapshot zone 'bug_memory'")));
  home.register_project();
  const std::string registry = build_zone_payload(home.settings(), "meta").read();
  EXPECT_THAT(registry, HasSubstr("\"acme\""));
  // Only a registry replaces the registry; the one it replaces is kept aside.
  for (const char* bad : {"{\"replaced\": true}", "[1, 2]", "{\"version\": 1, \"projects\": {\"Bad Slug\": {\"id\": \"001\"}}}",
                          "{\"version\": 1, \"projects\": {\"a\": {\"id\": \"001\"}, \"b\": {\"id\": \"001\"}}}"}) {
    // The four texts are an object without projects, an array, a slug with capitals and a space,
    // and two projects sharing the id 001. Each must be refused before projects.json is touched.
    EXPECT_THAT([&] { apply_zone_payload(home.settings(), "meta", bad); },
                ::testing::ThrowsMessage<PayloadError>(HasSubstr("not a project registry")))
        << bad;
    EXPECT_EQ(util::fs::read_file(home.persist() / "projects.json"), registry) << bad;
  }
  const std::string other = "{\"projects\": {\"other\": {\"id\": \"004\"}}, \"version\": 1}";
  apply_zone_payload(home.settings(), "meta", other);
  // The accepted registry is stored byte for byte, with its key order and spacing, and the earlier
  // text goes to the before-restore file.
  EXPECT_EQ(util::fs::read_file(home.persist() / "projects.json"), other);
  EXPECT_EQ(util::fs::read_file(home.persist() / "projects.json.before-restore"), registry);
  // An empty meta payload is what a store without a registry exports, so applying it keeps the
  // current registry instead of blanking it.
  apply_zone_payload(home.settings(), "meta", "");
  EXPECT_EQ(util::fs::read_file(home.persist() / "projects.json"), other);
}

}  // namespace
}  // namespace tovik::snapshot
