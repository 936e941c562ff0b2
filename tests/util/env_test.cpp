/*
 * Exercises the environment wrapper against the process's real variables. Writes through set and
 * unset are checked both through get and in environ itself, which children inherit. ScopedVar has
 * to put back whatever state it found, set or unset, and other tests lean on that to leave no
 * trace. The rest covers refused names, the choice of home folder, the private folders the tests
 * run in, and readers racing writers.
 */
#include "tovik/util/env.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace env = tovik::util::env;

namespace {

// Reads the real process environment, to prove that writes reach children.
std::optional<std::string> real_env(const std::string& name) {
  // environ is an array of "NAME=value" strings closed by a null pointer.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // The size check comes first so that indexing at name.size() stays within the text. The '='
    // check rejects longer names that share the prefix: a search for "AB" must not stop at
    // "ABC=1".
    if (text.size() > name.size() && text.substr(0, name.size()) == name && text[name.size()] == '=') {
      return std::string(text.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

TEST(Env, SetGetUnsetReachTheRealEnvironment) {
  const std::string name = "TOVIK_UTIL_ENV_TEST";
  env::unset(name);
  EXPECT_EQ(env::get(name), std::nullopt);

  env::set(name, "");
  EXPECT_EQ(env::get(name), std::optional<std::string>(""));  // empty is a value
  env::set(name, "a=b c");
  EXPECT_EQ(env::get(name), std::optional<std::string>("a=b c"));
  EXPECT_EQ(real_env(name), std::optional<std::string>("a=b c"));

  env::unset(name);
  EXPECT_EQ(env::get(name), std::nullopt);
  EXPECT_EQ(real_env(name), std::nullopt);
  env::unset(name);  // unsetting twice is fine
}

TEST(Env, RefusesNamesAndValuesTheEnvironmentCannotHold) {
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal, the name
  // would end at "A" and be a valid one.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "x"}, {"A=B", "x"}, {std::string("A\0B", 3), "x"}, {"OK_NAME", std::string("a\0b", 3)}};
  for (const auto& [name, value] : bad) {
    EXPECT_THROW(env::set(name, value), env::EnvError) << name;
  }
  EXPECT_THROW(env::unset(""), env::EnvError);
}

TEST(Env, SnapshotIsSortedAndHoldsWrites) {
  // Set in the reverse of name order, so the sorted check below cannot pass just because the
  // snapshot keeps the order of writing.
  env::ScopedVar a("TOVIK_UTIL_SNAP_B", "2");
  env::ScopedVar b("TOVIK_UTIL_SNAP_A", "1");
  auto vars = env::snapshot();
  EXPECT_TRUE(std::is_sorted(vars.begin(), vars.end()));
  auto has = [&](const std::string& n, const std::string& v) {
    return std::find(vars.begin(), vars.end(), std::make_pair(n, v)) != vars.end();
  };
  EXPECT_TRUE(has("TOVIK_UTIL_SNAP_A", "1"));
  EXPECT_TRUE(has("TOVIK_UTIL_SNAP_B", "2"));
}

TEST(Env, ScopedVarRestoresThePreviousState) {
  const std::string name = "TOVIK_UTIL_SCOPED";
  env::set(name, "before");
  {
    env::ScopedVar unset_it(name, std::nullopt);
    EXPECT_EQ(env::get(name), std::nullopt);
    {
      env::ScopedVar inner(name, "inner");
      EXPECT_EQ(env::get(name), std::optional<std::string>("inner"));
    }
    // The inner scope restores the state it found, which is unset, and not the "before" from
    // further out.
    EXPECT_EQ(env::get(name), std::nullopt);
  }
  EXPECT_EQ(env::get(name), std::optional<std::string>("before"));
  env::unset(name);
  { env::ScopedVar set_it(name, "x"); }
  // The name was unset when that scope began, so its end must remove the variable; leaving an
  // empty value would fail here, as get tells the two apart.
  EXPECT_EQ(env::get(name), std::nullopt);
}

TEST(Env, HomeDirPrefersHomeThenThePasswordEntry) {
  struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Copied at once, because getpwuid returns a pointer to static storage that a later call may
  // overwrite.
  const std::string from_passwd = entry->pw_dir;
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"/srv/home-x", "/srv/home-x"},
      {"", from_passwd},            // empty counts as unset
      {std::nullopt, from_passwd},
  };
  for (const auto& [home, expected] : cases) {
    env::ScopedVar scoped("HOME", home);
    EXPECT_EQ(env::home_dir(), expected);
  }
}

// The test programs never touch the real home folder (support/private_home.cpp).
TEST(Env, TestsRunInAPrivateHome) {
  const auto home = env::get("HOME");
  const auto tovik_home = env::get("TOVIK_HOME");
  const auto temporary = env::get("TMPDIR");
  ASSERT_TRUE(home && tovik_home && temporary);
  // One private folder holds the home and the temporary folder, so both go with it.
  EXPECT_EQ(std::filesystem::path(*home).parent_path(), std::filesystem::path(*temporary).parent_path()) << *home;
  EXPECT_EQ(std::filesystem::temp_directory_path(), std::filesystem::path(*temporary));
  EXPECT_EQ(*tovik_home, *home + "/.tovik");
  // A runtime's process-wide cache stays out of the home the tests check.
  const auto cache = env::get("XDG_CACHE_HOME");
  ASSERT_TRUE(cache);
  EXPECT_EQ(std::filesystem::path(*cache).parent_path(), std::filesystem::path(*home).parent_path()) << *cache;
  EXPECT_EQ(env::home_dir(), *home);
  const struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Guards the real home: the run fails here if HOME still names the folder in the password entry.
  EXPECT_NE(*home, std::string(entry->pw_dir));
}

TEST(Env, ConcurrentReadersAndWritersSeeWholeValues) {
  const std::string name = "TOVIK_UTIL_RACE";
  const std::string v1(200, 'a');
  // The two values differ in both length and letter, so a torn read, such as 200 'a's followed by
  // 'b's, equals neither.
  const std::string v2(300, 'b');
  // Set before any thread starts, so a reader that finds no value has found a fault and not an
  // early start.
  env::set(name, v1);
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Threads 0 and 2 write, 1 and 3 read.
        if (t % 2 == 0) {
          env::set(name, i % 2 ? v1 : v2);
        } else {
          auto value = env::get(name);
          if (!value || (*value != v1 && *value != v2)) bad = true;
          (void)env::snapshot();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(bad);
  env::unset(name);
}

}  // namespace
