/*
 * Checks the work item listings from the metadata rows of a vector store up to the tool's reply.
 * The fixture puts a real store behind the devops pipeline of a started server; tests write chunks
 * first, then call list_devops or recent_devops and compare ids, counts and key order. Both tools
 * turn chunk rows into one item per document. The recent listing goes by a cut-off time, so
 * changed_since and devops_cutoff are also tested alone with fixed times, because the tool itself
 * measures from the current clock.
 */
#include "tovik/server/devops_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "server/tool_checks.h"
#include "support/temp_dir.h"
#include "tovik/pipelines/llamaindex.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/time.h"

namespace tovik::server {
namespace {

using namespace testing;
using mcp::Json;
using namespace std::chrono;

core::Chunk chunk(const std::string& doc_id, int index, core::Metadata metadata) {
  char suffix[16];
  // Gives ids such as WI-1::chunk-0000. Up to seven digits fit the 16 byte buffer: eight
  // characters of prefix, seven digits and the closing null; snprintf would cut a longer number.
  std::snprintf(suffix, sizeof suffix, "::chunk-%04d", index);
  return core::Chunk{doc_id + suffix, doc_id, "text of " + doc_id, std::move(metadata)};
}

std::vector<std::string> ids_of(const Json& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item["id"].is_string() ? item["id"].get<std::string>() : item["id"].dump());
  return ids;
}

// A devops table in a real vector store, rows written in the order given.
struct DevopsToolsTest : ::testing::Test {
  // Declared first, so it is destroyed last, after the members that work on its path.
  tovik::testing::TempDir dir;
  std::shared_ptr<stores::LanceStore> store = std::make_shared<stores::LanceStore>(dir.path(), "001_dev_devops", 8);
  std::shared_ptr<pipelines::DefaultPipeline> devops = std::make_shared<pipelines::DefaultPipeline>(
      std::make_shared<tovik::testing::CountingEmbedder>(), store, pipelines::DefaultPipelineOptions{});
  std::unique_ptr<ServerState> state = started_state(make_settings(), std::make_shared<std::vector<std::string>>(),
                                                     std::make_shared<BuildLog>(), nullptr,
                                                     Pipelines{.devops = devops});
  mcp::RequestContext context = stdio_context();

  void write(const std::vector<core::Chunk>& chunks) {
    store->upsert(chunks, std::vector<core::Vector>(chunks.size(), core::Vector(8, 0.5f)));
  }
};

TEST_F(DevopsToolsTest, ListingFiltersDedupesAndShapesTheItems) {
  // WI-1 has three chunks and appears once, with the title of its first row. WI-3 has no id and
  // WI-4 an empty one, so both are listed under their document id.
  write({chunk("WI-1", 0, {{"id", "WI-1"}, {"title", "Checkout"}, {"state", "Committed"}, {"work_item_type", "feature"}}),
         chunk("WI-1", 1, {{"id", "WI-1"}, {"title", "Checkout (2)"}, {"state", "Committed"}}),
         chunk("WI-1", 2, {{"id", "WI-1"}, {"state", "Committed"}}),
         chunk("WI-2", 0, {{"id", "WI-2"}, {"state", "New"}, {"parent_id", "WI-1"}, {"work_item_type", "bug"}}),
         chunk("WI-3", 0, {{"state", ""}, {"parent_id", 1}}),
         chunk("WI-4", 0, {{"id", ""}, {"state", "Done"}, {"parent_id", "WI-1"}, {"assigned_to", "ana"}})});

  const Json all = list_devops(*state, context);
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"axis", "project", "environment", "filters", "count", "items"}));
  EXPECT_EQ(all["filters"], Json::object());
  EXPECT_EQ(ids_of(all["items"]), (std::vector<std::string>{"WI-1", "WI-2", "WI-3", "WI-4"}));
  // Fields the row lacks are present as null, so the item keeps one shape whatever metadata was
  // stored.
  EXPECT_EQ(all["items"][0].dump(),
            R"({"id":"WI-1","title":"Checkout","work_item_type":"feature","state":"Committed","parent_id":null,)"
            R"("parent_title":null,"assigned_to":null,"changed_date":null,"area_path":null,"devops_url":null})");

  struct Case {
    std::optional<std::string> state, type, parent;
    std::string filters;
    std::vector<std::string> expected;
  };
  // The filters given must all match: New with bug leaves WI-2 alone. Case counts, so committed
  // finds nothing, and the reply echoes just the filters that were given.
  const Case cases[] = {
      {"Committed", std::nullopt, std::nullopt, R"({"state":"Committed"})", {"WI-1"}},
      {"New", "bug", std::nullopt, R"({"state":"New","work_item_type":"bug"})", {"WI-2"}},
      {std::nullopt, std::nullopt, "WI-1", R"({"parent_id":"WI-1"})", {"WI-2", "WI-4"}},
      // An empty text is a filter value; a number stored never equals a text.
      {"", std::nullopt, std::nullopt, R"({"state":""})", {"WI-3"}},
      {std::nullopt, std::nullopt, "1", R"({"parent_id":"1"})", {}},
      {"committed", std::nullopt, std::nullopt, R"({"state":"committed"})", {}},
  };
  for (const auto& c : cases) {
    const Json result = list_devops(*state, context, c.state, c.type, c.parent);
    EXPECT_EQ(result["filters"].dump(), c.filters);
    EXPECT_EQ(ids_of(result["items"]), c.expected) << c.filters;
    EXPECT_EQ(result["count"], c.expected.size());
  }
}

TEST_F(DevopsToolsTest, ListingLimitIsBounded) {
  std::vector<core::Chunk> chunks;
  for (int i = 0; i < 600; ++i) chunks.push_back(chunk("WI-" + std::to_string(i), 0, {{"state", "New"}}));
  write(chunks);
  // The limit is brought into 1..500: -7 and 0 become 1, 1000 becomes 500. The table has 600 rows,
  // so it is the bound that ends the list and not the data.
  const std::pair<std::int64_t, std::size_t> cases[] = {
      {50, 50}, {0, 1}, {-7, 1}, {1, 1}, {500, 500}, {1000, 500}, {1'000'000'000, 500}};
  for (const auto& [limit, expected] : cases) {
    const Json result = list_devops(*state, context, std::nullopt, std::nullopt, std::nullopt, limit);
    EXPECT_EQ(result["count"], expected) << limit;
    EXPECT_EQ(result["items"][0]["id"], "WI-0");
  }
}

TEST_F(DevopsToolsTest, ChangedSinceIsAStrictTextComparisonNewestFirst) {
  const auto row = [](const std::string& doc_id, core::Value changed) {
    return core::Hit{doc_id + "::chunk-0000", doc_id, "", 0.0, {{"changed_date", std::move(changed)}}};
  };
  const std::string since = "2026-03-01T06:30:00Z";
  // Text order decides, not time. DAY is a prefix of the cut-off and so smaller; FRACTION has '.'
  // where the cut-off has 'Z', SPACE a blank where it has 'T', and both sort lower. AT is equal
  // and the comparison is strict. LATER counts by its first row, since its stamp of March 3 would
  // put it ahead of NEWEST; TIE has the same stamp as LATER and stays behind it.
  const std::vector<core::Hit> rows{row("AT", "2026-03-01T06:30:00Z"),       row("LATER", "2026-03-01T06:30:01Z"),
                                    row("DAY", "2026-03-01"),                row("FRACTION", "2026-03-01T06:30:00.5Z"),
                                    row("SPACE", "2026-03-01 07:00:00+00:00"), row("NEWEST", "2026-03-02T00:00:00Z"),
                                    row("TIE", "2026-03-01T06:30:01Z"),      row("LATER", "2026-03-03T00:00:00Z"),
                                    row("NONE", nullptr),                    row("EMPTY", "")};
  std::vector<std::string> ids;
  for (const auto& hit : changed_since(rows, since, 50)) ids.push_back(hit.doc_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"NEWEST", "LATER", "TIE"}));
  // A limit of zero or less gives nothing here, while list_devops raises it to one.
  EXPECT_EQ(changed_since(rows, since, 1).size(), 1u);
  EXPECT_TRUE(changed_since(rows, since, 0).empty());
  EXPECT_TRUE(changed_since(rows, since, -1).empty());
  // A number cannot be ordered against text, so the call fails and names the item instead of
  // dropping it unseen.
  EXPECT_EQ(failure_of([&] { changed_since({row("NUMBER", 20260301)}, since, 5); }),
            "work item NUMBER has a changed_date that is not text: 20260301");
}

TEST_F(DevopsToolsTest, CutOffInUtcAndOutOfRangeHours) {
  const sys_seconds at = sys_days{year{2026} / March / 1} + hours{7} + minutes{30};
  // The first value is the number of hours to go back from 07:30, so -1 gives 08:30. 24 * 365
  // hours land on the same day of 2025, as no February 29 lies between.
  const std::pair<std::int64_t, std::string> cases[] = {
      {1, "2026-03-01T06:30:00Z"}, {0, "2026-03-01T07:30:00Z"}, {-1, "2026-03-01T08:30:00Z"},
      {24 * 365, "2025-03-01T07:30:00Z"}};
  for (const auto& [back, expected] : cases) EXPECT_EQ(devops_cutoff(at, back), expected) << back;
  // The first two overflow once hours are turned into seconds. The others fit the arithmetic but
  // leave the four-digit years: about 2034 years back is before year 0, about 8016 years on is
  // past 9999.
  for (const std::int64_t bad : {std::int64_t{1} << 62, -(std::int64_t{1} << 62), std::int64_t{24} * 366 * 2030,
                                 -std::int64_t{24} * 366 * 8000}) {
    EXPECT_THROW(devops_cutoff(at, bad), std::out_of_range) << bad;
  }
}

TEST_F(DevopsToolsTest, RecentWorkItemsThroughTheTool) {
  // The tool counts from the current clock, so the stamps do too. Ages of 1, 5 and 30 hours lie
  // far enough from the spans of 24 and 48 that the test's own running time does not matter.
  const auto stamp = [](hours ago) { return tovik::util::time::utc_stamp(system_clock::now() - ago); };
  write({chunk("WI-OLD", 0, {{"id", "WI-OLD"}, {"changed_date", stamp(hours{30})}}),
         chunk("WI-NEW", 0, {{"id", "WI-NEW"}, {"changed_date", stamp(hours{1})}}),
         chunk("WI-NEW", 1, {{"id", "WI-NEW"}, {"changed_date", stamp(hours{1})}}),
         chunk("WI-MID", 0, {{"id", "WI-MID"}, {"changed_date", stamp(hours{5})}}),
         chunk("WI-NONE", 0, {{"id", "WI-NONE"}})});
  const Json day = recent_devops(*state, context);
  EXPECT_EQ(keys_of(day),
            (std::vector<std::string>{"axis", "project", "environment", "since", "hours", "count", "items"}));
  EXPECT_EQ(day["hours"], 24);
  EXPECT_EQ(ids_of(day["items"]), (std::vector<std::string>{"WI-NEW", "WI-MID"}));
  EXPECT_EQ(ids_of(recent_devops(*state, context, 48)["items"]), (std::vector<std::string>{"WI-NEW", "WI-MID", "WI-OLD"}));
  // A negative span puts the cut-off in the future; a huge one is a failed call, not a crash.
  const Json future = recent_devops(*state, context, -1);
  EXPECT_EQ(future["count"], 0);
  EXPECT_GT(future["since"].get<std::string>(), stamp(hours{0}));
  EXPECT_THAT(failure_of([&] { recent_devops(*state, context, std::int64_t{1} << 60); }),
              ::testing::HasSubstr("outside the dates a time stamp can hold"));
  // Five rows make four items: the two chunks of WI-NEW are one, and WI-NONE, without a date, is
  // missing only from the recent listing.
  EXPECT_EQ(list_devops(*state, context)["count"], 4);
}

TEST_F(DevopsToolsTest, APipelineThatCannotListFailsTheCall) {
  // Started without the fixture's devops pipeline. An empty list would read as no work items, so
  // the calls have to fail.
  auto other = started_state(make_settings(), std::make_shared<std::vector<std::string>>(),
                             std::make_shared<BuildLog>());
  EXPECT_EQ(failure_of([&] { list_devops(*other, context); }), "this pipeline cannot list its rows by metadata");
  EXPECT_EQ(failure_of([&] { recent_devops(*other, context); }), "this pipeline cannot list its rows by metadata");
}

}  // namespace
}  // namespace tovik::server
