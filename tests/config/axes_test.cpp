// The axis table: each axis found by every name it goes by, and the lists read from it.

#include "tovik/config/axes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovik::config {
namespace {

using ::testing::ElementsAre;

TEST(AxisTable, EachAxisIsFoundByItsNameAndByItsToolName) {
  const struct {
    std::string_view name;
    std::string_view tool_name;
    bool writes_back;
  } cases[] = {
      {"specs", "specs", true}, {"bugs", "bug_memory", true}, {"devops", "devops", true}, {"code", "code", false}};
  for (const auto& c : cases) {
    const Axis* axis = find_axis(c.name);
    ASSERT_NE(axis, nullptr) << c.name;
    EXPECT_EQ(find_axis_by_tool_name(c.tool_name), axis) << c.tool_name;
    EXPECT_EQ(find_writeback_axis(c.tool_name), c.writes_back ? axis : nullptr) << c.tool_name;
  }
  // Each name is looked up in its own column only.
  EXPECT_EQ(find_axis("bug_memory"), nullptr);
  EXPECT_EQ(find_axis_by_tool_name("bugs"), nullptr);
  EXPECT_EQ(find_writeback_axis("bugs"), nullptr);
  EXPECT_EQ(find_axis_by_tool_name("Specs"), nullptr);
  EXPECT_THROW(axis_named("bug_memory"), std::invalid_argument);
}

TEST(AxisTable, ListsKeepTheTableOrder) {
  EXPECT_THAT(names_of(AXES), ElementsAre("specs", "bugs", "devops", "code"));
  EXPECT_THAT(tool_names_of(AXES), ElementsAre("specs", "bug_memory", "devops", "code"));
  EXPECT_THAT(names_of(PROSE_AXES), ElementsAre("specs", "bugs", "devops"));
  EXPECT_THAT(tool_names_of(WRITEBACK_AXES), ElementsAre("specs", "bug_memory", "devops"));
}

}  // namespace
}  // namespace tovik::config
