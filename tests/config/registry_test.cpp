/*
 * Exercises the project registry from pure name rules up to two processes writing the same
 * projects.json. Most tests open a registry on a temporary directory, change it in memory, and
 * look at the result after save() or a fresh open_registry(). Changes stay in memory, marked by
 * dirty(), until save() merges them into the file as it is at that moment, so an id given by
 * ensure() can still change there. Refusals are compared through refusal(), which turns a thrown
 * RegistryError into its text. The child test near the end does its work only when the test after
 * it starts it with environment variables.
 */
#include "tovik/config/registry.h"

#include "support/own_test_run.h"
#include "support/temp_dir.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/process.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace config = tovik::config;
using config::RegistryError;
using tovik::testing::TempDir;

namespace {

using tovik::util::fs::read_file;
// The message of the RegistryError `action` throws, or "" when it throws none.
template <class F>
std::string refusal(F&& action) {
  // Only RegistryError is caught, so an exception of another type escapes and fails the calling
  // test instead of passing as an empty message.
  try {
    action();
  } catch (const RegistryError& error) {
    return error.what();
  }
  return "";
}

// Starts with the colon so that a test can put the quoted slug in front, as in "Invalid project
// slug 'A'" + kSlugRules.
const std::string kSlugRules = ": must match ^[a-z][a-z0-9-]{0,31}$ (lowercase, start with a letter, max 32 chars, "
                               "[a-z0-9-] only).";

TEST(ConfigRegistry, SlugAndEnvironmentRules) {
  // The second slug has 26 + 6 = 32 letters, the longest allowed. Trailing and doubled hyphens are
  // accepted, as the pattern restricts only the first character further.
  for (const char* ok : {"a", "abcdefghijklmnopqrstuvwxyzabcdef", "a-", "ab-", "a--b"}) {
    EXPECT_EQ(config::validate_slug(ok), ok);
  }
  // The first entry is the same alphabet plus seven letters, 33 in all, one over the limit.
  // "dev\n" makes sure that the end of the pattern does not let a final newline through.
  for (const char* bad : {"abcdefghijklmnopqrstuvwxyzabcdefg", "-a", "1a", "A", "a_b", "dev\n", ""}) {
    EXPECT_THROW(config::validate_slug(bad), RegistryError) << bad;
  }
  EXPECT_EQ(refusal([] { config::validate_slug("A"); }), "Invalid project slug 'A'" + kSlugRules);
  // An environment outside the four standard ones is accepted as long as it fits the pattern; the
  // standard list is only a hint in the error text.
  EXPECT_EQ(config::validate_environment("v2-rc1"), "v2-rc1");
  EXPECT_EQ(refusal([] { config::validate_environment("Prod"); }),
            "Invalid environment 'Prod': must match ^[a-z][a-z0-9-]{0,31}$ (lowercase, start with a letter, max 32 "
            "chars, [a-z0-9-] only). Standard environments: ('dev', 'col', 'pre', 'prd').");
  EXPECT_EQ(config::default_slug(), "demo-project");
}

TEST(ConfigRegistry, CollectionNames) {
  EXPECT_EQ(config::collection_name("001", "prd", "specs"), "001_prd_specs");
  EXPECT_EQ(config::collection_name("002", "v2-rc1", "bug_memory"), "002_v2-rc1_bug_memory");
  EXPECT_EQ(config::collection_name("000", "dev", "code"), "000_dev_code");
  // One id is too short, one has a letter and one has four digits. "1" is refused here although
  // the loading tests below accept it as a stored id.
  for (const char* id : {"1", "01a", "0001"}) {
    EXPECT_EQ(refusal([&] { config::collection_name(id, "dev", "specs"); }),
              "Invalid project_id '" + std::string(id) + "': must be 3 digits.");
  }
  for (const char* axis : {"bug-memory", "Specs", ""}) {
    EXPECT_EQ(refusal([&] { config::collection_name("001", "dev", axis); }),
              "Invalid axis '" + std::string(axis) + "': must be lowercase letters/underscore.");
  }
  // The checks run in the order id, environment, axis, and the first failure is the one reported.
  // Here both "Dev" and "x-y" are bad and the environment is named; below, with "1" bad as well,
  // the id is named.
  EXPECT_NE(refusal([] { config::collection_name("001", "Dev", "x-y"); }).find("Invalid environment 'Dev'"),
            std::string::npos);
  EXPECT_EQ(refusal([] { config::collection_name("1", "Dev", "x-y"); }), "Invalid project_id '1': must be 3 digits.");
}

// Opening a directory that does not exist is not an error. A save with nothing changed must not
// create the directory or the file, so merely looking at a registry leaves no trace on disk.
TEST(ConfigRegistry, EmptyDirectoryGivesAnEmptyRegistryAndSavesNothing) {
  TempDir tmp;
  const fs::path dir = tmp / "missing/store";
  config::ProjectRegistry registry = config::open_registry(dir);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_FALSE(registry.dirty());
  registry.save();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(registry.path(), dir / "projects.json");
}

TEST(ConfigRegistry, IdsAreLowestFreeAndReused) {
  TempDir tmp;
  config::ProjectRegistry registry(tmp.path());
  EXPECT_EQ(registry.ensure("alpha", "first").id, "001");
  EXPECT_EQ(registry.ensure("beta").id, "002");
  EXPECT_EQ(registry.ensure("gamma").id, "003");
  // Dropping beta frees 002 while alpha keeps 001 and gamma 003, so delta gets 002 and not 004.
  registry.drop("beta");
  EXPECT_EQ(registry.ensure("delta").id, "002");
  registry.save();

  // Replaces the saved file with one whose id is not padded. The text "1" is kept as stored, yet
  // it is compared as a number when a free id is looked for.
  tmp.write("projects.json", R"({"projects": {"one": {"id": "1"}}, "version": 1})");
  config::ProjectRegistry reloaded = config::open_registry(tmp.path());
  EXPECT_EQ(reloaded.get("one")->id, "1");
  EXPECT_EQ(reloaded.ensure("two").id, "002");  // "1" holds 001
}

TEST(ConfigRegistry, ReservedIdsAreNeverGivenOut) {
  TempDir tmp;
  config::ProjectRegistry registry(tmp.path());
  registry.ensure("alpha");
  // With 001 used and 002 and 004 reserved, the next free ids are 003 and then 005.
  registry.reserve_ids({"002", "004"});
  EXPECT_EQ(registry.ensure("beta").id, "003");
  EXPECT_EQ(registry.ensure("gamma").id, "005");
  // Nor when another writer took the id first offered.
  config::ProjectRegistry other = config::open_registry(tmp.path());
  // The file gets alpha 001, beta 003 and gamma 005 only after `other` was opened, so `other`
  // still believes the registry is empty.
  registry.save();
  other.reserve_ids({"002", "004"});
  other.ensure("delta");  // 001 looked free to it
  // The merge finds 001, 003 and 005 in the file and 002 and 004 reserved, which makes 006 the
  // lowest id left. Reservations have to be honoured in this second choice too, not just in
  // ensure().
  other.save();
  EXPECT_EQ(other.get("delta")->id, "006");
}

TEST(ConfigRegistry, IdSpaceExhausted) {
  TempDir tmp;
  config::ProjectRegistry registry(tmp.path());
  // Each call takes the lowest free id, so p1 gets 001 and p999 gets 999. The id 000 is not given
  // out, which leaves room for 999 projects.
  for (int i = 1; i <= 999; ++i) registry.ensure("p" + std::to_string(i));
  EXPECT_EQ(registry.get("p999")->id, "999");
  EXPECT_EQ(refusal([&] { registry.ensure("one-more"); }), "Project ID space exhausted (000-999). Drop unused projects.");
  // The failed ensure() must not leave a record without an id behind.
  EXPECT_FALSE(registry.contains("one-more"));
}

TEST(ConfigRegistry, EnsureEnvironmentsRenameAndDrop) {
  TempDir tmp;
  config::ProjectRegistry registry(tmp.path());
  const config::ProjectRecord created = registry.ensure("alpha", "desc");
  // The stamp has the form 2024-01-01T00:00:00Z, which is 10 + 1 + 8 + 1 = 20 characters.
  EXPECT_EQ(created.created.size(), 20u);
  EXPECT_TRUE(created.environments.empty());
  registry.save();
  EXPECT_FALSE(registry.dirty());

  // ensure() on a known slug returns the stored record: the new description is ignored and nothing
  // becomes dirty, so it can be called again without causing a write.
  EXPECT_EQ(registry.ensure("alpha", "other").description, "desc");
  EXPECT_FALSE(registry.dirty());

  registry.add_environment("alpha", "prd");
  registry.add_environment("alpha", "dev");
  // Added as prd, dev, col, the environments come back sorted. This keeps the written file
  // independent of the order of the calls.
  EXPECT_EQ(registry.add_environment("alpha", "col").environments, (std::vector<std::string>{"col", "dev", "prd"}));
  registry.save();
  // Adding an environment that is already listed is not a change, so the registry stays clean
  // after the save above.
  registry.add_environment("alpha", "dev");
  EXPECT_FALSE(registry.dirty());
  EXPECT_EQ(refusal([&] { registry.add_environment("ghost", "dev"); }), "Project 'ghost' not registered.");
  // The first 27 characters are exactly "Invalid environment 'Prod':"; the rules that follow are
  // checked in full by the slug test.
  EXPECT_EQ(refusal([&] { registry.add_environment("alpha", "Prod"); }).substr(0, 27), "Invalid environment 'Prod':");

  registry.ensure("beta");
  // Renaming a project to its own name is refused like any other name in use.
  EXPECT_EQ(refusal([&] { registry.rename("alpha", "alpha"); }), "Project 'alpha' already exists.");
  // Both arguments are wrong here, since ghost is unknown and beta is taken. The missing source is
  // reported first.
  EXPECT_EQ(refusal([&] { registry.rename("ghost", "beta"); }), "Project 'ghost' not registered.");
  // A rename moves the record to a new slug and keeps its id, creation stamp and environments. As
  // collection names are built from the id, they do not change with the slug.
  const config::ProjectRecord renamed = registry.rename("alpha", "alpha-team");
  EXPECT_EQ(renamed.id, created.id);
  EXPECT_EQ(renamed.created, created.created);
  EXPECT_EQ(renamed.environments, (std::vector<std::string>{"col", "dev", "prd"}));
  EXPECT_EQ(refusal([&] { registry.drop("alpha"); }), "Project 'alpha' not registered.");

  // get() checks the form of the slug and throws, whereas contains() answers false for a malformed
  // slug.
  EXPECT_EQ(refusal([&] { registry.get("Bad"); }), "Invalid project slug 'Bad'" + kSlugRules);
  EXPECT_FALSE(registry.contains("Bad"));

  registry.ensure("alpha2");
  registry.ensure("alphab");
  std::vector<std::string> order;
  for (const auto& record : registry.projects()) order.push_back(record.slug);
  // The order is by byte value: '-' sorts before '2', and '2' before 'b'. The ids play no part in
  // it.
  EXPECT_EQ(order, (std::vector<std::string>{"alpha-team", "alpha2", "alphab", "beta"}));
}

// Readers of one environment are refused in one line that names what the project does have.
TEST(ConfigRegistry, RequiringAnEnvironmentNamesTheRegisteredOnes) {
  TempDir tmp;
  config::ProjectRegistry registry(tmp.path());
  registry.ensure("alpha");
  registry.ensure("beta");
  registry.add_environment("beta", "prd");
  registry.add_environment("beta", "dev");
  // The directory is part of the message, so a reader who opened the wrong persist directory can
  // see it.
  const std::string in = " is not registered in " + tmp.path().string() + "; ";
  // An empty message means the pair is accepted. The lists in the messages are sorted, so beta
  // shows 'dev', 'prd' although prd was added first. An unknown project is reported with the known
  // projects, before its environment is looked at.
  const struct {
    const char *slug, *environment;
    std::string message;
  } cases[] = {
      {"beta", "dev", ""},
      {"beta", "prod", "Environment 'prod' of project 'beta'" + in + "registered: 'dev', 'prd'."},
      {"alpha", "dev", "Environment 'dev' of project 'alpha'" + in + "it lists no environment yet."},
      {"ghost", "dev", "Project 'ghost'" + in + "registered: 'alpha', 'beta'."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { config::require_registered(registry, c.slug, c.environment); }), c.message)
        << c.slug << "/" << c.environment;
  }
  // The two refusals have types of their own, so a caller can tell a missing environment from a
  // missing project without reading the text; refusal() above still catches both as RegistryError.
  EXPECT_THROW(config::require_registered(registry, "beta", "qa"), config::UnregisteredEnvironmentError);
  EXPECT_THROW(config::require_registered(registry, "ghost", "dev"), config::UnregisteredProjectError);
}

TEST(ConfigRegistry, WrittenLayoutIsExact) {
  TempDir tmp;
  config::ProjectRegistry registry(tmp.path());
  // The description holds a two-byte and a four-byte UTF-8 character, to cover both ways of
  // escaping non-ASCII text in the file.
  registry.ensure("zeta", "Caf\xc3\xa9 \xf0\x9f\x98\x80");
  registry.add_environment("zeta", "prd");
  registry.add_environment("zeta", "dev");
  registry.ensure("alpha");
  registry.ensure("tovik-help");
  registry.save();
  // Stamps and identities are made at run time, so they are read back here and put into the
  // expected text below.
  const std::string stamp = registry.get("zeta")->created;
  const std::string alpha_stamp = registry.get("alpha")->created;
  const std::string help_stamp = registry.get("tovik-help")->created;
  const std::string uid = registry.get("zeta")->uid;
  const std::string alpha_uid = registry.get("alpha")->uid;
  EXPECT_EQ(uid.size(), 32u);
  EXPECT_NE(uid, alpha_uid);
  // The guide's project is one project wherever it is seeded: it has no identity of its own.
  EXPECT_EQ(read_file(tmp / "projects.json"),
            "{\n  \"projects\": {\n    \"alpha\": {\n      \"created\": \"" + alpha_stamp +
                "\",\n      \"description\": \"\",\n      \"environments\": [],\n      \"id\": \"002\",\n"
                "      \"uid\": \"" + alpha_uid + "\"\n    },\n"
                "    \"tovik-help\": {\n      \"created\": \"" + help_stamp +
                "\",\n      \"description\": \"\",\n      \"environments\": [],\n      \"id\": \"003\"\n    },\n"
                "    \"zeta\": {\n      \"created\": \"" + stamp +
                "\",\n      \"description\": \"Caf\\u00e9 \\ud83d\\ude00\",\n      \"environments\": [\n"
                "        \"dev\",\n        \"prd\"\n      ],\n      \"id\": \"001\",\n      \"uid\": \"" + uid +
                "\"\n    }\n  },\n  \"version\": 1\n}");
  EXPECT_EQ(config::open_registry(tmp.path()).get("zeta")->uid, uid);
  EXPECT_EQ(config::open_registry(tmp.path()).get("zeta")->description, "Caf\xc3\xa9 \xf0\x9f\x98\x80");

  registry.drop("zeta");
  registry.drop("alpha");
  registry.drop("tovik-help");
  registry.save();
  // Dropping the last project rewrites the file with an empty object and does not remove it. Like
  // the full layout above, it ends without a newline.
  EXPECT_EQ(read_file(tmp / "projects.json"), "{\n  \"projects\": {},\n  \"version\": 1\n}");
}

TEST(ConfigRegistry, LoadingHandEditedFiles) {
  struct Case {
    std::string content;
    std::string error;  // "" when it loads
  };
  TempDir tmp;
  const std::string file = (tmp / "projects.json").string();
  // Some forms are tolerated: a missing, null or empty-array `projects`, and a version of 1.0. The
  // text "1" is not accepted as version 1, and a byte order mark counts as corruption. Ids are
  // compared as numbers, so "001" and "1" clash, and the message quotes the second one as written.
  // Two projects may both have an empty uid, since empty means that no identity is recorded, but
  // two equal non-empty ones are refused.
  const Case cases[] = {
      {R"({"version": 1})", ""},
      {R"({"projects": null, "version": 1})", ""},
      {R"({"projects": [], "version": 1.0})", ""},
      {R"({"projects": [1], "version": 1})", "projects.json: `projects` must be an object."},
      {R"({"projects": {"Alpha": {"id": "001"}}, "version": 1})", "Invalid project slug 'Alpha'" + kSlugRules},
      {R"({"projects": {"a": {"id": "001", "environments": ["Prod"]}}, "version": 1})",
       "Invalid environment 'Prod': must match ^[a-z][a-z0-9-]{0,31}$ (lowercase, start with a letter, max 32 "
       "chars, [a-z0-9-] only). Standard environments: ('dev', 'col', 'pre', 'prd')."},
      {R"({"projects": {}})", "projects.json version mismatch: expected 1, got None"},
      {R"({"projects": {}, "version": "1"})", "projects.json version mismatch: expected 1, got '1'"},
      {R"({"projects": {}, "version": 2})", "projects.json version mismatch: expected 1, got 2"},
      {R"([1])", "projects.json version mismatch: expected 1, got an array instead of an object"},
      {"\xef\xbb\xbf{\"version\": 1}", "projects.json is corrupted: "},
      {R"({"projects": {)", "projects.json is corrupted: "},
      {R"({"projects": {"a": {"id": "abc"}}, "version": 1})",
       file + ": project 'a' has the invalid id 'abc' (ids are 001 to 999)."},
      {R"({"projects": {"a": {"id": "1000"}}, "version": 1})",
       file + ": project 'a' has the invalid id '1000' (ids are 001 to 999)."},
      {R"({"projects": {"a": {"id": "001"}, "b": {"id": "1"}}, "version": 1})",
       file + ": projects 'a' and 'b' share the id '1'."},
      {R"({"projects": {"a": {"created": "x"}}, "version": 1})", file + ": project 'a' must be an object with an `id`."},
      {R"({"projects": {"a": {"id": "001", "environments": "prd"}}, "version": 1})",
       file + ": `environments` of project 'a' must be a list."},
      {R"({"projects": {"a": {"id": "001", "uid": "u1"}, "b": {"id": "002", "uid": "u1"}}, "version": 1})",
       file + ": projects 'a' and 'b' share the identity 'u1'."},
      {R"({"projects": {"a": {"id": "001", "uid": ""}, "b": {"id": "002", "uid": ""}}, "version": 1})", ""},
  };
  for (const Case& c : cases) {
    // The same file is overwritten for each case, so `file` stays the right path in the expected
    // messages.
    tmp.write("projects.json", c.content);
    const std::string error = refusal([&] { config::open_registry(tmp.path()); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.content;
    } else {
      // Only the start is compared, because the corruption messages go on with details after the
      // colon.
      EXPECT_TRUE(error.starts_with(c.error)) << c.content << " gave " << error;
    }
  }
}

TEST(ConfigRegistry, LoadingKeepsStoredOrderAndTextForms) {
  TempDir tmp;
  tmp.write("projects.json",
        R"({"projects": {"a": {"id": 7, "environments": ["prd", "dev"], "created": 5}}, "version": 1})");
  // The registry is a temporary that ends with this statement, so the record is copied out of it
  // here.
  const config::ProjectRecord record = *config::open_registry(tmp.path()).get("a");
  // Numbers are turned into text without padding: 7 becomes "7", not "007". The environments also
  // keep their stored order; sorting is left to add_environment().
  EXPECT_EQ(record.id, "7");
  EXPECT_EQ(record.created, "5");
  EXPECT_EQ(record.description, "");
  EXPECT_EQ(record.environments, (std::vector<std::string>{"prd", "dev"}));
}

TEST(ConfigRegistry, SaveMergesWithWhatAnotherWriterSaved) {
  TempDir tmp;
  config::ProjectRegistry first = config::open_registry(tmp.path());
  // Both registries are opened before either saves, so each starts from an empty store and gives
  // out 001.
  config::ProjectRegistry second = config::open_registry(tmp.path());
  first.ensure("alpha");
  first.add_environment("alpha", "dev");
  second.ensure("beta");  // also picked 001 in memory
  second.add_environment("beta", "prd");
  first.save();
  // Saving applies the pending changes to the file as it is now. Alpha already holds 001 there, so
  // beta moves to 002, and `second` learns about alpha as well.
  second.save();
  EXPECT_EQ(second.get("alpha")->id, "001");
  EXPECT_EQ(second.get("beta")->id, "002");
  const config::ProjectRegistry fresh = config::open_registry(tmp.path());
  // An assertion that stops the test, because the next check dereferences the record of beta.
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh.get("beta")->environments, (std::vector<std::string>{"prd"}));

  // a change that no longer applies is refused and the file stays as it was
  config::ProjectRegistry stale = config::open_registry(tmp.path());
  config::ProjectRegistry dropper = config::open_registry(tmp.path());
  // This succeeds, as alpha is still in the memory of `stale`. The conflict shows only when save()
  // applies the change to a file without alpha.
  stale.add_environment("alpha", "col");
  dropper.drop("alpha");
  dropper.save();
  const std::string before = read_file(tmp / "projects.json");
  EXPECT_EQ(refusal([&] { stale.save(); }), "Project 'alpha' not registered.");
  // The refused change stays pending; the failed save does not discard it.
  EXPECT_TRUE(stale.dirty());
  EXPECT_EQ(read_file(tmp / "projects.json"), before);
}

// A file written before identities were recorded stays readable, keeps its
// bytes for projects without one, and none is made up for them.
TEST(ConfigRegistry, OlderFilesWithoutIdentitiesKeepTheirBytes) {
  TempDir tmp;
  const std::string older =
      "{\n  \"projects\": {\n    \"wren\": {\n      \"created\": \"2024-01-01T00:00:00Z\",\n      \"description\": "
      "\"\",\n      \"environments\": [\n        \"dev\"\n      ],\n      \"id\": \"001\"\n    }\n  },\n"
      "  \"version\": 1\n}";
  tmp.write("projects.json", older);
  config::ProjectRegistry registry = config::open_registry(tmp.path());
  EXPECT_EQ(registry.get("wren")->uid, "");
  // Building the text from the loaded records gives the same bytes, so the missing uid is left out
  // and not written as an empty string.
  EXPECT_EQ(config::registry_file_text(registry.projects()), older);
  // Changing wren forces its entry to be rewritten, which must still not give it an identity. Only
  // heron, created now, gets one.
  registry.add_environment("wren", "prd");
  registry.ensure("heron");
  registry.save();
  const config::ProjectRegistry saved = config::open_registry(tmp.path());
  EXPECT_EQ(saved.get("wren")->uid, "");
  EXPECT_EQ(saved.get("heron")->uid.size(), 32u);
}

// A new project is offered to the claim under its final id before the file
// names it: an id another project holds is passed over, the identity the
// claim gives is kept, and a claim that cannot answer leaves the file as it was.
TEST(ConfigRegistry, SaveClaimsEveryNewProjectsIdBeforeWritingIt) {
  enum class Answer { Own, Elsewhere, Larkspurs };  // the identity the claim gives a free id
  struct Case {
    const char* label;
    std::set<std::string> held_by_others;  // ids the claim refuses
    Answer first_answer;                   // to the first id it does not refuse
    std::string id;                        // the id saved
  };
  // In each case larkspur already holds 001, so 002 is the first id offered for heron. In the last
  // case the claim answers 002 with the identity of larkspur; two projects may not share one, so
  // save() passes on to 003, where the claim returns heron's own.
  const Case cases[] = {
      {"a free id", {}, Answer::Own, "002"},
      {"ids other projects hold are passed over", {"002", "003"}, Answer::Own, "004"},
      {"the id another home registered the same slug with", {}, Answer::Elsewhere, "002"},
      {"an identity another project here has is not taken", {}, Answer::Larkspurs, "003"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    config::ProjectRegistry first = config::open_registry(tmp.path());
    first.ensure("larkspur");
    first.save();
    const std::string larkspur_uid = first.get("larkspur")->uid;
    config::ProjectRegistry registry = config::open_registry(tmp.path());
    // Taken before the save, since the claim may replace it.
    const std::string own_uid = registry.ensure("heron").uid;
    std::vector<std::string> offered;
    // Limits `first_answer` to the first id that is not refused. Without it the last case would
    // answer with larkspur's identity for every id and never settle.
    bool answered = false;
    registry.save([&](const config::ProjectRecord& record) -> std::optional<std::string> {
      offered.push_back(record.id);
      // An empty optional means that another project holds the id, and save() goes on to the next
      // free one.
      if (c.held_by_others.contains(record.id)) return std::nullopt;
      const Answer answer = answered ? Answer::Own : c.first_answer;
      answered = true;
      if (answer == Answer::Elsewhere) return "elsewhere";
      return answer == Answer::Larkspurs ? larkspur_uid : record.uid;
    });
    const auto saved = config::open_registry(tmp.path()).get("heron");
    ASSERT_TRUE(saved) << c.label;
    EXPECT_EQ(saved->id, c.id) << c.label;
    // The registry in memory has to follow the file, as the id given by ensure() may have been
    // passed over.
    EXPECT_EQ(registry.get("heron")->id, c.id) << c.label;
    // The id offered last is the id written, so no project is saved under an id that the claim has
    // not seen.
    EXPECT_EQ(offered.back(), c.id) << c.label;
    EXPECT_EQ(saved->uid, c.first_answer == Answer::Elsewhere ? "elsewhere" : own_uid) << c.label;
  }

  TempDir tmp;
  config::ProjectRegistry registry = config::open_registry(tmp.path());
  registry.ensure("heron");
  // An exception from the claim leaves save() with its own type. Nothing has been written by then,
  // and the change stays pending for a later save.
  EXPECT_THROW(registry.save([](const config::ProjectRecord&) -> std::optional<std::string> {
                 throw std::runtime_error("blob storage unreachable");
               }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(tmp / "projects.json"));
  EXPECT_TRUE(registry.dirty());
}

TEST(ConfigRegistry, SaveNeverReplacesAFileThatBecameUnreadable) {
  TempDir tmp;
  config::ProjectRegistry registry = config::open_registry(tmp.path());
  // The registry was opened while no file existed, so the damage below can only be noticed when
  // save() reads the file again.
  registry.ensure("alpha");
  tmp.write("projects.json", "{torn");
  EXPECT_NE(refusal([&] { registry.save(); }).find("projects.json is corrupted"), std::string::npos);
  EXPECT_EQ(read_file(tmp / "projects.json"), "{torn");
}

// Run as a child process by the test below: registers TOVIK_TEST_REGISTRY_COUNT
// projects named <prefix>-<n> in the persist directory TOVIK_TEST_REGISTRY_DIR.
TEST(ConfigRegistryChild, RegisterFromEnvironment) {
  const auto dir = tovik::util::env::get("TOVIK_TEST_REGISTRY_DIR");
  // In a normal run the variable is not set and the test is skipped, so it can stay in the same
  // binary as its parent.
  if (!dir) GTEST_SKIP() << "runs only as a child of TwoProcessesRegisteringAtOnceBothSurvive";
  const std::string prefix = tovik::util::env::get("TOVIK_TEST_REGISTRY_PREFIX").value_or("p");
  const int count = std::stoi(tovik::util::env::get("TOVIK_TEST_REGISTRY_COUNT").value_or("1"));
  for (int i = 0; i < count; ++i) {
    // Opening anew in each round makes each project a full cycle of load, change and save, which
    // gives the two processes many chances to interleave.
    config::ProjectRegistry registry = config::open_registry(*dir);
    const std::string slug = prefix + "-" + std::to_string(i);
    registry.ensure(slug);
    registry.add_environment(slug, "dev");
    registry.save();
  }
}

TEST(ConfigRegistry, TwoProcessesRegisteringAtOnceBothSurvive) {
  TempDir tmp;
  // Two children with 25 projects each should leave 50 projects with the ids 001 to 050.
  constexpr int kEach = 25;
  auto run_child = [&](const std::string& prefix) {
    return tovik::testing::run_own_test("ConfigRegistryChild.RegisterFromEnvironment",
                                        {{"TOVIK_TEST_REGISTRY_DIR", tmp.path().string()},
                                         {"TOVIK_TEST_REGISTRY_PREFIX", prefix},
                                         {"TOVIK_TEST_REGISTRY_COUNT", std::to_string(kEach)}},
                                        std::chrono::seconds(120));
  };
  // Each thread writes only its own result, and both are read after the joins, so no lock is
  // needed.
  tovik::util::process::RunResult left, right;
  std::thread a([&] { left = run_child("left"); });
  std::thread b([&] { right = run_child("right"); });
  a.join();
  b.join();
  // On failure this prints what the child wrote, which would otherwise be lost.
  ASSERT_EQ(left.status, 0) << left.out << left.err;
  ASSERT_EQ(right.status, 0) << right.out << right.err;

  const config::ProjectRegistry registry = config::open_registry(tmp.path());
  // A skipped test also exits with status 0, so this count is what shows that the children did
  // register their projects.
  ASSERT_EQ(registry.size(), 2u * kEach);
  std::vector<std::string> ids;
  for (const auto& record : registry.projects()) {
    ids.push_back(record.id);
    EXPECT_EQ(record.environments, (std::vector<std::string>{"dev"})) << record.slug;
  }
  // Sorting puts equal ids side by side for adjacent_find. With 50 different ids from 001 to 050
  // there is also no gap, so no id was lost in a merge.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(ids.front(), "001");
  EXPECT_EQ(ids.back(), "050");
}

}  // namespace
