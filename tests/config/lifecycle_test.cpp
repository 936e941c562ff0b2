/*
 * Checks the two ways a lifecycle value is treated. For storing, normalize folds case and spelling
 * and keeps an unknown value with a warning; for filtering, assert_canonical folds nothing and
 * throws on any value outside the list. Warnings are read through a log capture.
 */
#include "tovik/config/lifecycle.h"

#include "tovik/util/log.h"
#include "tovik/util/yaml.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lifecycle = tovik::config::lifecycle;

namespace {

const std::string kWarning = "Non-canonical lifecycle value %s; accepted: proposed, in-progress, implemented, "
                             "superseded, as-is. Storing as-is; this value won't match strict filters.";

// Puts the value, already in quotes, into the template at its single placeholder.
std::string warning_for(const std::string& quoted) {
  std::string out = kWarning;
  out.replace(out.find("%s"), 2, quoted);
  return out;
}

TEST(ConfigLifecycle, NormalizeFoldsAndWarnsOnlyOutsideTheVocabulary) {
  struct Case {
    std::optional<std::string> raw;
    std::string stored;
    bool warns;
  };
  // ' In_Progress ' is trimmed, lower-cased and has its underscore turned into a hyphen, which
  // gives a known value. 'In Progress' keeps its inner space, so it stays outside the list and
  // warns. Absent and blank values become empty without a warning.
  const Case cases[] = {
      {std::nullopt, "", false},           {"", "", false},
      {"   ", "", false},                  {" In_Progress ", "in-progress", false},
      {"AS_IS", "as-is", false},           {"implemented", "implemented", false},
      {"In Progress", "in progress", true}, {"Planned", "planned", true},
      {"PROPOS\xc3\x89", "propos\xc3\xa9", true},  // every letter lower-cased, not only ASCII
  };
  for (const Case& c : cases) {
    tovik::util::log::LogCapture capture;
    EXPECT_EQ(lifecycle::normalize(c.raw), c.stored) << c.raw.value_or("<absent>");
    if (c.warns) {
      ASSERT_EQ(capture.lines().size(), 1u);
      // The warning quotes the folded value that is stored, 'planned', and not the raw 'Planned'.
      EXPECT_EQ(capture.lines()[0], "WARNING tovik.lifecycle: " + warning_for("'" + c.stored + "'"));
    } else {
      EXPECT_TRUE(capture.lines().empty()) << c.raw.value_or("<absent>");
    }
  }
}

TEST(ConfigLifecycle, NormalizeTakesTheTextFormOfFrontmatterValues) {
  tovik::util::log::LogCapture capture;
  EXPECT_EQ(lifecycle::normalize(nlohmann::ordered_json(nullptr)), "");
  EXPECT_EQ(lifecycle::normalize(nlohmann::ordered_json(true)), "true");
  EXPECT_EQ(lifecycle::normalize(nlohmann::ordered_json("Superseded")), "superseded");
  // An unquoted YAML date must come out as the text that was written.
  EXPECT_EQ(lifecycle::normalize(tovik::util::yaml::safe_load("lifecycle: 2024-05-01")["lifecycle"]), "2024-05-01");
  // Only 'true' and the date warn; null becomes empty and 'Superseded' folds to a known value.
  EXPECT_EQ(capture.messages().size(), 2u);
}

TEST(ConfigLifecycle, StrictFilterCheck) {
  EXPECT_FALSE(lifecycle::is_canonical("Implemented"));
  EXPECT_FALSE(lifecycle::is_canonical("in_progress"));
  EXPECT_TRUE(lifecycle::is_canonical("as-is"));
  EXPECT_EQ(lifecycle::assert_canonical("superseded"), "superseded");
  try {
    lifecycle::assert_canonical("in_progress");
    FAIL() << "accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "Invalid lifecycle filter 'in_progress': must be one of proposed, in-progress, implemented, "
                 "superseded, as-is.");
  }
}

}  // namespace
