/*
 * Checks that a project slug always gives the same three-digit id, and that ids already assigned
 * are stepped over by counting upward.
 */
#include "tovik/factory/ephemeral_id.h"

#include <gtest/gtest.h>

#include <set>

namespace tovik::factory {
namespace {

TEST(EphemeralId, KnownSlugs) {
  EXPECT_EQ(detail::_ephemeral_id("demo-project"), "971");
  EXPECT_EQ(detail::_ephemeral_id("abc"), "736");
}

TEST(EphemeralId, SkipsIdsTheRegistryAssigned) {
  const std::set<std::string> assigned = {"971", "972", "974"};
  auto is_assigned = [&](const std::string& id) { return assigned.count(id) > 0; };
  // The count starts at 971, passes 972 and stops at the first gap, 973.
  EXPECT_EQ(ephemeral_id_avoiding("demo-project", is_assigned), "973");
  EXPECT_EQ(ephemeral_id_avoiding("abc", is_assigned), "736");
}

TEST(EphemeralId, WrapsPastNineNineNine) {
  std::set<std::string> assigned;
  for (int id = 971; id <= 999; ++id) assigned.insert(std::to_string(id));
  auto is_assigned = [&](const std::string& id) { return assigned.count(id) > 0; };
  // After 999 the count goes on at 0, padded to three digits.
  EXPECT_EQ(ephemeral_id_avoiding("demo-project", is_assigned), "000");
}

}  // namespace
}  // namespace tovik::factory
