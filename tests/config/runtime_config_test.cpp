/*
 * Checks which settings may be changed at run time and how a refused change is worded. A key is
 * first sorted into a category, and that alone can refuse it; only then is the value looked at,
 * either by a check for that key or by building the whole settings record with the new value. Most
 * cases go through outcome(), which folds success and the two error types into one string that
 * tables can compare.
 */
#include "tovik/config/runtime_config.h"

#include "config/config_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace config = tovik::config;
using config::ConfigCategory;
using tovik::testing::ConfigEnv;

namespace {

// "" when the value passes, else the error's type initial and message ("U: ..." or "I: ...").
template <class V>
std::string outcome(const std::string& key, const V& value) {
  // Exceptions other than the two below are not caught and fail the test.
  try {
    // The branch is chosen at compile time from the argument type. A JSON value may be something
    // other than text, so it goes through the entry point that checks for that; the other callers
    // pass a string_view.
    if constexpr (std::is_same_v<V, nlohmann::json>) {
      config::validate_json_value(key, value);
    } else {
      config::validate_value(key, value);
    }
    return "";
  } catch (const config::UnknownConfigKeyError& error) {
    return std::string("U: ") + error.what();
  } catch (const config::InvalidConfigValueError& error) {
    return std::string("I: ") + error.what();
  }
}

TEST(ConfigRuntime, ClassifyAndListing) {
  EXPECT_EQ(config::classify("TOVIK_TOP_K"), ConfigCategory::EDITABLE_NOW);
  EXPECT_EQ(config::classify("GH_TOKEN"), ConfigCategory::HIDDEN);
  EXPECT_EQ(config::to_string(config::classify("TOVIK_STORE")), "editable_with_restart");
  // TOVIK_HOME is read from the environment but is not a key that can be configured here. The
  // second name shows that keys are case-sensitive in this API, unlike variable names when
  // settings are loaded.
  for (const char* unknown : {"TOVIK_HOME", "tovik_top_k"}) {
    try {
      config::classify(unknown);
      // Reached only when classify() returns for an unknown key, which would otherwise go
      // unnoticed.
      FAIL() << unknown;
    } catch (const config::UnknownConfigKeyError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Unknown config key '" + std::string(unknown) + "'. Run list_runtime_config() to see the known keys.");
    }
  }
  EXPECT_TRUE(config::is_known("TOVIK_WRAP_UNTRUSTED"));
  EXPECT_FALSE(config::is_known("TOVIK_HOME"));

  const auto listing = config::all_keys_by_category();
  ASSERT_EQ(listing.size(), 4u);
  // The counts pin the classification: adding a key or moving it to another category has to be
  // repeated here.
  EXPECT_EQ(listing.at(ConfigCategory::EDITABLE_NOW).size(), 12u);
  EXPECT_EQ(listing.at(ConfigCategory::EDITABLE_WITH_RESTART).size(), 8u);
  EXPECT_EQ(listing.at(ConfigCategory::READONLY).size(), 21u);
  // Every credential of the server is hidden (util/credentials_test.cpp), these among them.
  EXPECT_EQ(listing.at(ConfigCategory::HIDDEN).size(), tovik::util::credentials::SERVER_CREDENTIAL_VARIABLES.size());
  // Names a few credentials outright, because the size check above would also pass with the right
  // number of wrong keys.
  EXPECT_THAT(listing.at(ConfigCategory::HIDDEN),
              ::testing::IsSupersetOf({"GH_TOKEN", "GITHUB_TOKEN", "TOVIK_ADMIN_API_KEYS", "TOVIK_API_KEYS",
                                       "TOVIK_GHMODELS_TOKEN"}));
  EXPECT_EQ(listing.at(ConfigCategory::EDITABLE_NOW).front(), "TOVIK_AUDIT_FILE_BUDGET");
}

TEST(ConfigRuntime, ValidateValueMessages) {
  ConfigEnv env;
  struct Case {
    const char* key;
    const char* value;
    std::string outcome;
  };
  // The first three rows are refused for the key alone, whatever the value. The timeout and the
  // audit budget have checks of their own: blanks around a number are dropped, "-007" is reported
  // as -7, and a number one past either end of the signed 64-bit range is quoted as written with
  // the allowed range. The other keys, such as TOVIK_TOP_K, are judged by building settings, so
  // their message wraps the settings error and calls the source "explicit value".
  const Case cases[] = {
      {"TOVIK_NOPE", "1", "U: Unknown key 'TOVIK_NOPE'."},
      {"GH_TOKEN", "x", "I: Token keys (GH_TOKEN) cannot be set via MCP. Export them in your shell environment instead."},
      {"TOVIK_PROJECT", "demo", "I: Key 'TOVIK_PROJECT' is read-only via MCP."},
      {"TOVIK_COPILOT_TIMEOUT", " 30 ", ""},
      {"TOVIK_COPILOT_TIMEOUT", "0", "I: TOVIK_COPILOT_TIMEOUT must be > 0 (got 0)."},
      {"TOVIK_COPILOT_TIMEOUT", "-007", "I: TOVIK_COPILOT_TIMEOUT must be > 0 (got -7)."},
      {"TOVIK_COPILOT_TIMEOUT", "1.5", "I: TOVIK_COPILOT_TIMEOUT must be an integer."},
      {"TOVIK_COPILOT_TIMEOUT", "soon", "I: TOVIK_COPILOT_TIMEOUT must be an integer."},
      {"TOVIK_COPILOT_TIMEOUT", "9223372036854775808",
       "I: TOVIK_COPILOT_TIMEOUT is out of range: it must be an integer from 1 to "
       "9223372036854775807 (got 9223372036854775808)."},
      {"TOVIK_COPILOT_TIMEOUT", "-9223372036854775809",
       "I: TOVIK_COPILOT_TIMEOUT is out of range: it must be an integer from 1 to "
       "9223372036854775807 (got -9223372036854775809)."},
      {"TOVIK_AUDIT_FILE_BUDGET", "-9223372036854775809",
       "I: TOVIK_AUDIT_FILE_BUDGET is out of range: it must be an integer from 500 to "
       "9223372036854775807 (got -9223372036854775809)."},
      {"TOVIK_TOP_K", "-9223372036854775809",
       "I: Invalid value for TOVIK_TOP_K: Invalid settings: TOVIK_TOP_K (explicit value): '-9223372036854775809' is "
       "out of range"},
      {"TOVIK_AUDIT_FILE_BUDGET", "500", ""},
      {"TOVIK_AUDIT_FILE_BUDGET", "499", "I: TOVIK_AUDIT_FILE_BUDGET must be at least 500 (got 499)."},
      {"TOVIK_TOP_K", "8", ""},
      {"TOVIK_WRAP_UNTRUSTED", "true", ""},
      {"TOVIK_GHMODELS_REASONING_EFFORT", "high", ""},
      {"TOVIK_TOP_K", "abc",
       "I: Invalid value for TOVIK_TOP_K: Invalid settings: TOVIK_TOP_K (explicit value): 'abc' is not a valid "
       "integer"},
      {"TOVIK_STORE", "chroma",
       "I: Invalid value for TOVIK_STORE: Invalid settings: TOVIK_STORE (explicit value): 'chroma' is not one of "
       "'lance'"},
  };
  // The string_view selects the text branch of outcome(); the key and value are added to the
  // output to tell the rows apart.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.key, std::string_view(c.value)), c.outcome) << c.key << "=" << c.value;
}

TEST(ConfigRuntime, NonTextValuesAndTheCategoryComesFirst) {
  ConfigEnv env;
  // The JSON number 8 is refused while the string "8" passes: values are not converted.
  EXPECT_EQ(outcome("TOVIK_TOP_K", nlohmann::json(8)), "I: Value must be a string.");
  EXPECT_EQ(outcome("TOVIK_TOP_K", nlohmann::json("8")), "");
  // All three remaining values are not strings either, yet the error speaks of the key, so the
  // category must be checked before the type.
  EXPECT_EQ(outcome("GITHUB_TOKEN", nlohmann::json(nullptr)),
            "I: Token keys (GITHUB_TOKEN) cannot be set via MCP. Export them in your shell environment instead.");
  EXPECT_EQ(outcome("TOVIK_AUTH_MODE", nlohmann::json(1)), "I: Key 'TOVIK_AUTH_MODE' is read-only via MCP.");
  EXPECT_EQ(outcome("TOVIK_X", nlohmann::json(1)), "U: Unknown key 'TOVIK_X'.");
}

TEST(ConfigRuntime, WholeRecordIsBuiltSoABadNeighbourIsNamed) {
  ConfigEnv env;
  // A chunk size of 0 is invalid in itself and has nothing to do with the key being set.
  ConfigEnv::write(env.work() / ".env", "TOVIK_CHUNK_SIZE=0\n");
  // The value 8 is fine, but the record built with it also reads the .env file of the working
  // directory. The message starts with the key being set and then names the real culprit with its
  // file and line.
  EXPECT_EQ(outcome("TOVIK_TOP_K", std::string_view("8")),
            "I: Invalid value for TOVIK_TOP_K: Invalid settings: TOVIK_CHUNK_SIZE (.env:1): must be greater than 0 "
            "(got 0)");
  // the home dotenv file is not part of the check
  std::filesystem::remove(env.work() / ".env");
  // The same bad line now sits in the home directory only. The check passes, as it does not read
  // that file, although load_settings() would.
  ConfigEnv::write(env.home() / ".env", "TOVIK_CHUNK_SIZE=0\n");
  EXPECT_EQ(outcome("TOVIK_TOP_K", std::string_view("8")), "");
}

}  // namespace
