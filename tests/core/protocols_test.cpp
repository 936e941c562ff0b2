/*
 * Fixes the rules by which a metadata filter accepts or rejects a record, and how records compare
 * and hold their metadata. Filter cases are table rows of JSON text, parsed when each row runs and
 * compared with the expected verdict. Operands that cannot be searched have a test of their own,
 * because they throw instead of giving a verdict.
 */
#include "tovik/core/errors.h"
#include "tovik/core/protocols.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tovik::core {
namespace {

using J = Metadata;

// The filter comes before the metadata here, while matches_where takes the metadata first. Both
// are strings, so swapped fields would still compile.
struct FilterCase {
  const char* name;
  const char* where;
  const char* metadata;
  bool expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class MatchesWhere : public ::testing::TestWithParam<FilterCase> {};

TEST_P(MatchesWhere, FollowsTheFilterRules) {
  const auto& c = GetParam();
  EXPECT_EQ(matches_where(J::parse(c.metadata), J::parse(c.where)), c.expected) << c.name;
}

// A missing key behaves as null: it passes {"owner":null} and {"$in":[null]}, but fails a list of
// texts. When both operators are present $in decides: status "A" with $in ["A"] and $ne "A"
// passes, though $ne alone would reject it. A map that is not a known operator matches nothing,
// even an identical map.
INSTANTIATE_TEST_SUITE_P(
    Table, MatchesWhere,
    ::testing::Values(
        FilterCase{"empty filter, empty metadata", "{}", "{}", true},
        FilterCase{"empty filter, any metadata", "{}", R"({"kind":"adr"})", true},
        FilterCase{"plain equal", R"({"kind":"adr"})", R"({"kind":"adr"})", true},
        FilterCase{"plain different", R"({"kind":"adr"})", R"({"kind":"spec"})", false},
        FilterCase{"plain missing key", R"({"kind":"adr"})", "{}", false},
        FilterCase{"null matches missing", R"({"owner":null})", "{}", true},
        FilterCase{"null matches null", R"({"owner":null})", R"({"owner":null})", true},
        FilterCase{"null does not match text", R"({"owner":null})", R"({"owner":"ana"})", false},
        FilterCase{"$in member", R"({"status":{"$in":["New","Active"]}})", R"({"status":"Active"})", true},
        FilterCase{"$in non-member", R"({"status":{"$in":["New","Active"]}})", R"({"status":"Closed"})", false},
        FilterCase{"$in missing key", R"({"status":{"$in":["New","Active"]}})", "{}", false},
        FilterCase{"$in list holding null, missing key", R"({"status":{"$in":[null]}})", "{}", true},
        FilterCase{"$ne missing key", R"({"status":{"$ne":"Closed"}})", "{}", true},
        FilterCase{"$ne equal value", R"({"status":{"$ne":"Closed"}})", R"({"status":"Closed"})", false},
        FilterCase{"$in before $ne", R"({"status":{"$in":["A"],"$ne":"A"}})", R"({"status":"A"})", true},
        FilterCase{"unknown operator", R"({"status":{"$gt":1}})", R"({"status":{"$gt":1}})", false},
        FilterCase{"literal map never matches", R"({"m":{"a":1}})", R"({"m":{"a":1}})", false},
        FilterCase{"integer equals real", R"({"n":1})", R"({"n":1.0})", true},
        FilterCase{"true equals one", R"({"n":1})", R"({"n":true})", true},
        FilterCase{"lists in order", R"({"tags":["a","b"]})", R"({"tags":["a","b"]})", true},
        FilterCase{"lists out of order", R"({"tags":["a","b"]})", R"({"tags":["b","a"]})", false},
        FilterCase{"two keys both hold", R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
        FilterCase{"two keys one fails", R"({"a":1,"b":3})", R"({"b":2,"a":1})", false},
        FilterCase{"$in text operand is substring", R"({"s":{"$in":"abc"}})", R"({"s":"b"})", true},
        FilterCase{"$in map operand tests keys", R"({"s":{"$in":{"x":1}}})", R"({"s":"x"})", true}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "$in member" becomes
      // "_in_member". Names must also be unique after this, so two rows may not differ in
      // punctuation alone.
      std::string name = info.param.name;
      for (char& ch : name) {
        // The cast is needed because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(MatchesWhereErrors, UnsearchableOperandIsATypeError) {
  EXPECT_THROW(matches_where(J::parse(R"({"s":"b"})"), J::parse(R"({"s":{"$in":3}})")), TypeError);
  // A text operand means a substring search, so a number on the metadata side is an error, not a
  // mismatch.
  EXPECT_THROW(matches_where(J::parse(R"({"s":3})"), J::parse(R"({"s":{"$in":"abc"}})")), TypeError);
}

TEST(Records, EqualityIsByContentAndKeyOrderFree) {
  Hit a{"c1", "d1", "t", 0.5, J::parse(R"({"x":1,"y":2})")};
  // Same content with the keys swapped and 1.0 for 1: JSON numbers compare by value across integer
  // and real.
  Hit b{"c1", "d1", "t", 0.5, J::parse(R"({"y":2,"x":1.0})")};
  EXPECT_EQ(a, b);
  // with_score returns a changed copy; the original keeps 0.5, and the score alone makes the two
  // unequal.
  Hit rescored = a.with_score(0.9);
  EXPECT_EQ(a.score, 0.5);
  EXPECT_EQ(rescored.score, 0.9);
  EXPECT_NE(a, rescored);
}

TEST(Records, DefaultMapsAreEmptyAndOwned) {
  Document first{"d1", "text"};
  Document second{"d2", "text"};
  first.metadata["k"] = "v";
  // empty() is also true for a JSON null, so this line is what proves the default is an object.
  EXPECT_TRUE(second.metadata.is_object());
  EXPECT_TRUE(second.metadata.empty());
}

}  // namespace
}  // namespace tovik::core
