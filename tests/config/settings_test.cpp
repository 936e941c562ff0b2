/*
 * Covers how settings are put together from explicit values, environment variables, .env files and
 * defaults, and how bad input is reported. load_settings() also reads the .env file in the home
 * directory, while make_settings() without a dotenv list reads only the one in the working
 * directory. Each test sets up its sources through a ConfigEnv before it loads. Failures are
 * gathered over all fields into one SettingsValidationError, which the helpers load_error() and
 * error_for() turn into text.
 */
#include "tovik/config/settings.h"

#include "tovik/config/env_file.h"

#include "config/config_env.h"
#include "tovik/util/env.h"
#include "tovik/util/log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fs = std::filesystem;
namespace config = tovik::config;
using tovik::testing::ConfigEnv;

namespace {

// The error of building settings from the current sources, or "" when they load.
std::string load_error(const config::SettingsSources& sources = {}) {
  // Only validation errors become text; any other exception escapes and fails the test.
  try {
    config::make_settings(sources);
    return "";
  } catch (const config::SettingsValidationError& error) {
    return error.what();
  }
}

std::string error_for(const std::string& field, const std::string& value) {
  // Passes the value as an explicit one, keyed by the field name and not by the variable name.
  // Messages from here therefore say "(explicit value)" as the source.
  return load_error({.values = {{field, value}}});
}

TEST(ConfigSettings, DefaultsWithNoSource) {
  ConfigEnv env;
  const config::Settings s = config::load_settings();
  config::Settings expected;
  // The one default that depends on the surroundings: it lies under the home directory, so a
  // default-constructed record does not have it.
  expected.persist_dir = env.home() / "data";
  // Compares the whole record, so a default that differs between the loader and the struct shows
  // up even for fields not listed below.
  EXPECT_EQ(s, expected);
  EXPECT_TRUE(s.persist_dir.is_absolute());
  EXPECT_EQ(s.project, "demo-project");
  EXPECT_EQ(s.top_k, 3);
  EXPECT_EQ(s.graph_dir, std::nullopt);
  EXPECT_EQ(s.specs_source_dir, fs::path("assets/specs-source"));
  // Only the scheme and the path are pinned for the endpoints.
  EXPECT_TRUE(s.ghmodels_catalog_endpoint.starts_with("https://"));
  EXPECT_TRUE(s.ghmodels_catalog_endpoint.ends_with("/catalog/models"));
  EXPECT_TRUE(s.ghmodels_endpoint.ends_with("/inference/chat/completions"));
}

TEST(ConfigSettings, FieldListInDeclarationOrder) {
  const auto& names = config::field_names();
  // Stops the test on a wrong count, as the fixed indexes below would otherwise read the wrong
  // entries or past the end.
  ASSERT_EQ(names.size(), 58u);
  EXPECT_EQ(names.front(), "store");
  // The fixed positions pin the order: a field added in the middle moves all later ones and must
  // be followed up here.
  EXPECT_EQ(names[4], "persist_dir");
  EXPECT_EQ(names[19], "chunk_size");
  EXPECT_EQ(names[36], "auth_mode");
  EXPECT_EQ(names[42], "http_connections_per_address");
  EXPECT_EQ(names[51], "ghmodels_reasoning_effort");
  EXPECT_EQ(names.back(), "answer_model");
  EXPECT_TRUE(config::has_field("top_k"));
  EXPECT_FALSE(config::has_field("snapshot_enabled"));

  config::Settings s;
  // Clears an optional field, to tell two kinds of nothing apart. A known field without a value
  // gives a monostate, while an unknown name gives an empty optional.
  s.code_embed_model.reset();
  EXPECT_EQ(config::field_value(s, "top_k"), config::FieldValue(3));
  EXPECT_EQ(config::field_value(s, "graph_enabled"), config::FieldValue(true));
  // Paths are handed out as plain strings.
  EXPECT_EQ(config::field_value(s, "code_root"), config::FieldValue(std::string(".")));
  EXPECT_EQ(config::field_value(s, "code_embed_model"), config::FieldValue(std::monostate{}));
  EXPECT_EQ(config::field_value(s, "nope"), std::nullopt);
}

TEST(ConfigSettings, PrecedenceOfEnvironmentAndDotenvChain) {
  struct Case {
    std::optional<std::string> home_file, cwd_file, environment;
    std::string loaded;  // through load_settings
    std::string bare;    // through a construction without a dotenv list
  };
  // The second row shows the difference between the two entry points: with only a home file,
  // load_settings() gives home-p and the bare construction falls back to the default. Once the
  // working directory has a file, it beats the home file, and the environment beats both.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "demo-project", "demo-project"},
      {"home-p", std::nullopt, std::nullopt, "home-p", "demo-project"},
      {"home-p", "cwd-p", std::nullopt, "cwd-p", "cwd-p"},
      {std::nullopt, "cwd-p", std::nullopt, "cwd-p", "cwd-p"},
      {"home-p", "cwd-p", "env-p", "env-p", "env-p"},
      {"home-p", std::nullopt, "env-p", "env-p", "env-p"},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so that files and variables of one row cannot reach the next.
    ConfigEnv env;
    if (c.home_file) ConfigEnv::write(env.home() / ".env", "TOVIK_PROJECT=" + *c.home_file + "\n");
    if (c.cwd_file) ConfigEnv::write(env.work() / ".env", "TOVIK_PROJECT=" + *c.cwd_file + "\n");
    if (c.environment) env.set("TOVIK_PROJECT", *c.environment);
    EXPECT_EQ(config::load_settings().project, c.loaded);
    EXPECT_EQ(config::make_settings().project, c.bare);
    // an explicit value wins over everything
    EXPECT_EQ(config::make_settings({.values = {{"project", "given"}}}).project, "given");
  }
}

TEST(ConfigSettings, MovedHomeIsHonouredAtTheNextLoad) {
  ConfigEnv env;
  const fs::path other = env.dir() / "other-home";
  ConfigEnv::write(env.home() / ".env", "TOVIK_PROJECT=first\n");
  ConfigEnv::write(other / ".env", "TOVIK_PROJECT=second\n");
  EXPECT_EQ(config::load_settings().project, "first");
  // The home directory is looked up at each load and not remembered from the first. Both the .env
  // file and the default data directory have to follow it.
  env.set("TOVIK_HOME", other.string());
  const config::Settings s = config::load_settings();
  EXPECT_EQ(s.project, "second");
  EXPECT_EQ(s.persist_dir, other / "data");
}

TEST(ConfigSettings, NamesAreCaseInsensitiveAndUnknownNamesIgnored) {
  ConfigEnv env;
  env.set("tovik_top_k", "7");
  env.set("TOVIK_NOT_A_FIELD", "x");
  // Only the first entry is used, since names match without regard to case. The second lacks the
  // prefix and the third names no field; neither is an error.
  ConfigEnv::write(env.work() / ".env", "Tovik_Chunk_Size=100\nCHUNK_OVERLAP=9\nTOVIK_SNAPSHOT_ENABLED=1\n");
  // An unknown name among the explicit values is ignored in the same way.
  const config::Settings s = config::make_settings({.values = {{"no_such_field", "1"}}});
  EXPECT_EQ(s.top_k, 7);
  EXPECT_EQ(s.chunk_size, 100);
  EXPECT_EQ(s.chunk_overlap, 64);  // a key without the prefix is not a field
  // dotenv entries feed the record only, never the process environment
  EXPECT_EQ(tovik::util::env::get("TOVIK_SNAPSHOT_ENABLED"), std::nullopt);
}

TEST(ConfigSettings, DotenvFirstAssignmentWinsAndQuotesAreRemoved) {
  ConfigEnv env;
  // Has to exist before the settings are loaded, since the warnings are given while the file is
  // read.
  tovik::util::log::LogCapture capture;
  ConfigEnv::write(env.work() / ".env",
                   "# comment\n\nTOVIK_TOP_K=4\nTOVIK_TOP_K=9\ntovik_top_k=8\n"
                   "TOVIK_OIDC_ISSUER=\"https://id.example\"\nTOVIK_OIDC_AUDIENCE='aud'  \n"
                   "TOVIK_ANSWER_MODEL=a=b\n  TOVIK_CHUNK_SIZE=1\nexport TOVIK_EMBED_BATCH_SIZE=2\nsecret-line\n");
  const config::Settings s = config::make_settings();
  EXPECT_EQ(s.top_k, 4);
  EXPECT_EQ(s.oidc_issuer, "https://id.example");
  EXPECT_EQ(s.oidc_audience, "aud");
  EXPECT_EQ(s.answer_model, "a=b");
  EXPECT_EQ(s.chunk_size, 512);       // indented: not an assignment
  EXPECT_EQ(s.embed_batch_size, 64);  // "export" prefix: not an assignment
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], ".env:9: ignored a line that is not NAME=value");
  // A warning gives the place of the line but not its text, as a stray line may hold a secret.
  for (const auto& m : messages) EXPECT_EQ(m.find("secret"), std::string::npos);
}

TEST(ConfigSettings, ProjectSlugRule) {
  ConfigEnv env;
  // The second slug has 26 letters and 6 digits, exactly 32 characters; the first bad one below
  // adds a digit and makes 33.
  for (const char* ok : {"a", "abcdefghijklmnopqrstuvwxyz012345", "end-", "demo-project"}) {
    EXPECT_EQ(error_for("project", ok), "") << ok;
    // The direct function and the settings field have to accept the same slugs.
    EXPECT_EQ(config::validate_project_slug(ok), ok);
  }
  for (const char* bad : {"abcdefghijklmnopqrstuvwxyz0123456", "", "1abc", "Abc", "a_b", "dev\n"}) {
    EXPECT_NE(error_for("project", bad), "") << bad;
  }
  EXPECT_EQ(error_for("project", "My_Proj"),
            "Invalid settings: TOVIK_PROJECT (explicit value): Invalid project slug 'My_Proj': must be lowercase, "
            "start with a letter, max 32 chars, and contain only [a-z0-9-].");
}

TEST(ConfigSettings, EnvironmentSlugAndAxisRules) {
  ConfigEnv env;
  for (const char* ok : {"prd", "sprint-42", "v2-rc1"}) EXPECT_EQ(error_for("environment", ok), "") << ok;
  // Set as a variable this time, so that the message names "(environment)" as the source.
  env.set("TOVIK_ENVIRONMENT", "PRD");
  EXPECT_EQ(load_error(),
            "Invalid settings: TOVIK_ENVIRONMENT (environment): Invalid environment 'PRD': must be lowercase, start "
            "with a letter, max 32 chars, and contain only [a-z0-9-]. Standard environments: dev, col, pre, prd. "
            "Custom slugs (e.g. 'v2-rc1', 'sprint-42') are also accepted.");
  // Needed before the next checks: error_for() reads the environment too, and the bad value would
  // make each of them fail.
  env.unset("TOVIK_ENVIRONMENT");

  // A single underscore is enough for an axis. Unlike in slugs, hyphens and digits are refused, as
  // the checks below show.
  for (const char* ok : {"bug_memory", "_"}) EXPECT_EQ(error_for("bugs_collection", ok), "") << ok;
  EXPECT_EQ(error_for("bugs_collection", "bug-memory"),
            "Invalid settings: TOVIK_BUGS_COLLECTION (explicit value): Collection axis 'bug-memory' must be "
            "lowercase letters/underscore only.");
  for (const char* bad : {"Specs", "specs2", ""}) {
    EXPECT_NE(error_for("specs_collection", bad).find("Collection axis"), std::string::npos) << bad;
  }
}

TEST(ConfigSettings, BoundsChoicesAndTypes) {
  ConfigEnv env;
  struct Case {
    const char* variable;
    const char* value;
    const char* error;  // "" when accepted
  };
  // Zero is allowed for the first four fields and refused where the value must be positive.
  // Overlap 600 passes although it exceeds the default chunk size of 512. Numbers may have blanks
  // and a plus sign, and one that is too large counts as out of range, not as malformed, even past
  // 64 bits. Choices are case-sensitive, so "API-KEY" is refused, but variable names are not, and
  // "Off" is a valid boolean. An empty value is an error for numbers and booleans and does not
  // mean the default.
  const Case cases[] = {
      {"TOVIK_CHUNK_OVERLAP", "0", ""},
      {"TOVIK_QUERY_CACHE_TTL", "0", ""},
      {"TOVIK_QUERY_EXPANSION_MIN_CHUNKS", "0", ""},
      {"TOVIK_INGEST_DOCUMENT_MAX_CHARS", "0", ""},
      {"TOVIK_CHUNK_OVERLAP", "600", ""},  // no rule between fields
      {"TOVIK_TOP_K", " +8 ", ""},
      {"TOVIK_CHUNK_SIZE", "0", "TOVIK_CHUNK_SIZE (environment): must be greater than 0 (got 0)"},
      {"TOVIK_TOP_K", "0", "must be greater than 0 (got 0)"},
      {"TOVIK_RERANK_FETCH_K", "0", "must be greater than 0"},
      {"TOVIK_GHMODELS_TIMEOUT_SECONDS", "0", "must be greater than 0"},
      {"TOVIK_QUERY_CACHE_TTL", "-1", "must be at least 0 (got -1)"},
      {"TOVIK_TOP_K", "abc", "TOVIK_TOP_K (environment): 'abc' is not a valid integer"},
      {"TOVIK_TOP_K", "1.5", "'1.5' is not a valid integer"},
      {"TOVIK_TOP_K", "", "'' is not a valid integer"},
      {"TOVIK_TOP_K", "99999999999", "'99999999999' is out of range"},
      {"TOVIK_TOP_K", "9223372036854775808", "'9223372036854775808' is out of range"},
      {"TOVIK_STORE", "lance", ""},
      {"TOVIK_STORE", "chroma", "'chroma' is not one of 'lance'"},
      {"TOVIK_PIPELINE", "llamaindex", ""},
      {"TOVIK_AUTH_MODE", "API-KEY", "'API-KEY' is not one of 'none', 'api-key', 'oidc'"},
      {"tovik_auth_mode", "oidc", ""},
      {"TOVIK_WRITE_BACK", "direct", ""},
      {"TOVIK_GHMODELS_REASONING_EFFORT", "max", "is not one of 'minimal', 'low', 'medium', 'high'"},
      {"TOVIK_LLM_PROVIDER", "azure", ""},
      {"TOVIK_GRAPH_ENABLED", "Off", ""},
      {"TOVIK_GRAPH_ENABLED", "maybe", "'maybe' is not a valid boolean"},
      {"TOVIK_GRAPH_ENABLED", "", "'' is not a valid boolean"},
  };
  for (const Case& c : cases) {
    // Keeps the variable to this row; a bad value left over would make the next accepted row fail.
    ConfigEnv scoped;
    scoped.set(c.variable, c.value);
    const std::string error = load_error();
    if (std::string(c.error).empty()) {
      EXPECT_EQ(error, "") << c.variable << "=" << c.value;
    } else {
      // Looks for a part of the text, as some rows give only the end of the message and the full
      // error has a common prefix.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.variable << "=" << c.value << " gave " << error;
    }
  }
}

TEST(ConfigSettings, EveryFailingFieldIsReportedInOneLine) {
  ConfigEnv env;
  env.set("TOVIK_TOP_K", "zero");
  // Two bad lines in the file and one bad variable: all three must be reported from one load,
  // without stopping at the first.
  ConfigEnv::write(env.work() / ".env", "TOVIK_PROJECT=Bad\nTOVIK_CHUNK_SIZE=-3\n");
  try {
    config::make_settings();
    FAIL() << "loaded";
  } catch (const config::SettingsValidationError& error) {
    // Stops on a wrong count, because the checks below index into the list.
    ASSERT_EQ(error.failures().size(), 3u);
    EXPECT_EQ(error.failures()[0].field, "project");
    EXPECT_EQ(error.failures()[0].source, ".env:1");
    EXPECT_EQ(error.failures()[1].field, "chunk_size");
    EXPECT_EQ(error.failures()[2].field, "top_k");
    const std::string text = error.what();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("TOVIK_CHUNK_SIZE (.env:2): must be greater than 0 (got -3); TOVIK_TOP_K (environment)"),
              std::string::npos);
  }
}

TEST(ConfigSettings, PathsAndOptionalValues) {
  ConfigEnv env;
  // The doubled and the trailing slash are dropped, giving rel/store, but the path stays relative.
  env.set("TOVIK_PERSIST_DIR", "rel//store/");
  // An empty text counts as a value for an optional string, whereas the empty graph directory on
  // the next line means that none is set.
  env.set("TOVIK_CODE_EMBED_MODEL", "");
  env.set("TOVIK_GRAPH_DIR", "");
  env.set("TOVIK_CODE_ROOT", "~/src");
  const config::Settings s = config::make_settings();
  EXPECT_EQ(s.persist_dir, fs::path("rel/store"));  // as written, relative to the working directory at use
  EXPECT_EQ(s.code_embed_model, std::optional<std::string>(""));
  EXPECT_EQ(s.graph_dir, std::nullopt);
  EXPECT_EQ(s.code_root, fs::path("~/src"));  // no "~" expansion
  env.set("TOVIK_GRAPH_DIR", "/g");
  EXPECT_EQ(config::make_settings().graph_dir, std::optional<fs::path>("/g"));
}

TEST(ConfigSettings, DotenvThatIsNotTextIsAClearError) {
  ConfigEnv env;
  // The byte 0xFE cannot occur in UTF-8. The load fails as a whole with an error type of its own,
  // and the message names the file without repeating its content.
  ConfigEnv::write(env.work() / ".env", "TOVIK_TOP_K=\xfe\n");
  try {
    config::make_settings();
    FAIL() << "loaded";
  } catch (const config::DotenvError& error) {
    EXPECT_STREQ(error.what(), ".env: not valid UTF-8 text");
  }
}

}  // namespace
