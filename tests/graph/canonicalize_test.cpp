/*
 * Fixes how free-form entity types, edge types and ids are brought to the graph's vocabulary. Type
 * names go through a folding step that yields a known name or a tidied form of the input, and the
 * reply variants put a JSON check in front of it. The id tests cover both validation against a
 * type and guessing a type from the prefix. Most are tables of input and expected result, so a new
 * spelling is one more row.
 */
#include "tovik/graph/canonicalize.h"

#include "tovik/core/errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using tovik::core::Value;
using namespace tovik::graph;

struct CanonicalCase {
  std::optional<std::string> raw;
  std::string expected;
};

// Known names match whatever the case and separators, so "workItem" and "WORK ITEM" agree. Unknown
// ones are rebuilt word by word, and only separators split words: "API gateway" gives ApiGateway,
// but "APIGateway" is one word and gives Apigateway. Input with nothing but separators counts as
// absent.
TEST(Canonicalize, EntityTypesFoldOntoSeedsOrPascalCase) {
  const CanonicalCase cases[] = {
      {std::nullopt, "Unknown"},
      {"", "Unknown"},
      {"   ", "Unknown"},
      {"___", "Unknown"},
      {"  Work-Item ", "WorkItem"},
      {"work_item", "WorkItem"},
      {"WORK ITEM", "WorkItem"},
      {"workItem", "WorkItem"},
      {"product_backlog_item", "WorkItem"},
      {"User Story", "Spec"},
      {"Story", "WorkItem"},
      {"Decision", "Adr"},
      {"service endpoint", "ServiceEndpoint"},
      {"API gateway", "ApiGateway"},
      {"APIGateway", "Apigateway"},
      {"sub-system", "Area"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalize_type(c.raw), c.expected) << (c.raw ? *c.raw : "<absent>");
  }
}

// Only the name is returned, so "Child Of" becomes parent_of while the caller's endpoints stay as
// they were. Runs of blanks collapse to one underscore, but existing double underscores are kept.
// The default applies to absent or empty input, not to blanks, which end up as an empty string.
TEST(Canonicalize, EdgeTypesRenameWithoutReversing) {
  const CanonicalCase cases[] = {
      {std::nullopt, "related_to"},
      {"", "related_to"},
      {"Child Of", "parent_of"},
      {"implementedBy", "implements"},
      {"blocked  by", "blocked_by"},
      {"Depends-On", "depends_on"},
      {"mentioned in", "mentioned_in"},
      {"blocked__by", "blocked__by"},
      {"   ", ""},
      {"supersedes", "derives_from"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalize_edge_type(c.raw), c.expected) << (c.raw ? *c.raw : "<absent>");
  }
}

// False, zero, null and empty containers take the default; a non-zero number or a filled array
// throws instead of being turned into text.
TEST(Canonicalize, JsonValuesTreatFalsyAsAbsentAndRefuseOtherNonText) {
  EXPECT_EQ(canonicalize_reply_type(Value(false)), "Unknown");
  EXPECT_EQ(canonicalize_reply_type(Value(0)), "Unknown");
  EXPECT_EQ(canonicalize_reply_type(Value::array()), "Unknown");
  EXPECT_EQ(canonicalize_reply_type(Value()), "Unknown");
  EXPECT_EQ(canonicalize_reply_edge_type(Value::object()), "related_to");
  EXPECT_EQ(canonicalize_reply_type(Value("pbi")), "WorkItem");
  EXPECT_EQ(canonicalize_reply_edge_type(Value("fixed by")), "fixes");
  EXPECT_THROW(canonicalize_reply_type(Value(5)), tovik::core::TypeError);
  EXPECT_THROW(canonicalize_reply_edge_type(Value::array({"x"})), tovik::core::TypeError);
}

// No folding happens here, and the fallback names Unknown and related_to are not members, so a
// fallback result can be told from a known one.
TEST(Canonicalize, MembershipIsExact) {
  EXPECT_TRUE(is_canonical_type("WorkItem"));
  EXPECT_FALSE(is_canonical_type("workitem"));
  EXPECT_FALSE(is_canonical_type("Unknown"));
  EXPECT_TRUE(is_canonical_edge("derives_from"));
  EXPECT_FALSE(is_canonical_edge("related_to"));
}

// A known type brings its own stricter rule: BUG-X fails as a Bug but passes with no type. An
// empty or Unknown type does not rule an id out, as EPIC-3 and WI-396679 show. Lower-case adr-007
// passes as an Adr, whereas spec-1 without a type fails.
TEST(Canonicalize, IdShapes) {
  struct IdCase {
    std::string id;
    std::optional<std::string> type;
    bool valid;
  };
  const IdCase cases[] = {
      {"WI-396679", "WorkItem", true},   {"BUG-X", "Bug", false},          {"adr-007", "Adr", true},
      {"AREA-core-api", "Area", true},   {"AREA-Core", "Area", false},     {"SPEC-US-IDN-05", "Spec", true},
      {"US_12", "Spec", false},          {"FILE-", "File", false},         {"WI-396679", "Unknown", true},
      {"US-IDN-05", std::nullopt, true}, {"BUG-X", std::nullopt, true},    {"SPEC_X-1", std::nullopt, true},
      {"spec-1", std::nullopt, false},   {"WI42", std::nullopt, false},    {"WI-", std::nullopt, false},
      {"", std::nullopt, false},         {"", "WorkItem", false},          {"EPIC-3", "", true},
  };
  for (const auto& c : cases) {
    // The view points into the table row, which outlives the call.
    const std::optional<std::string_view> type = c.type ? std::optional<std::string_view>(*c.type) : std::nullopt;
    EXPECT_EQ(is_valid_id(c.id, type), c.valid) << c.id << " / " << (c.type ? *c.type : "<absent>");
  }
}

// Only the prefix counts, so BUG-X yields Bug although it is not a valid Bug id. An unlisted
// prefix such as EPICX still gives Spec, while one letter, seven letters or lower case give
// nothing.
TEST(Canonicalize, TypeFromIdPrefix) {
  const CanonicalCase cases[] = {
      {"BUG-X", "Bug"},
      {"FILE-src/auth/middleware.cs", "File"},
      {"SPEC-US-IDN-05", "Spec"},
      {"US-102", "Spec"},
      {"EPICX-1", "Spec"},
      {"PERSON-ann", "Person"},
      {"AREA-x", "Area"},
      {"WI-1", "WorkItem"},
  };
  // The failure message dereferences raw, so an absent input must stay out of this table; it has
  // its own check below.
  for (const auto& c : cases) EXPECT_EQ(infer_type_from_id(c.raw), c.expected) << *c.raw;
  for (const std::string id : {"A-1", "ABCDEFG-1", "wi-1", ""}) EXPECT_EQ(infer_type_from_id(id), std::nullopt) << id;
  EXPECT_EQ(infer_type_from_id(std::nullopt), std::nullopt);
}

}  // namespace
