// The grant model: comma lists, the union rule and what a caller may reach.

#include <gtest/gtest.h>

#include "tovik/authz/grant.h"

namespace tovik::authz {
namespace {

using Set = std::set<std::string>;

// The kind and key are the same for each row, so the cases differ only in projects, scope and
// zones.
Grant row(Set projects, std::string scope = "read", Set zones = {"*"}) {
  return Grant{.kind = "group", .key = "g", .projects = std::move(projects), .scope = std::move(scope), .zones = std::move(zones)};
}

TEST(GrantModel, HashKeyIsLowerHexSha256OfTheUtf8Bytes) {
  EXPECT_EQ(hash_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(hash_key("Key"), hash_key("key"));
  // SHA-256 yields 32 bytes, and two hex digits per byte make 64 whatever the input length.
  EXPECT_EQ(hash_key("schlüssel").size(), 64u);
  EXPECT_NE(hash_key("schlüssel"), hash_key("schlussel"));
}

TEST(GrantModel, CommaListsTrimDropEmptiesAndKeepCase) {
  const struct {
    std::string text;
    Set expected;
  } cases[] = {
      {"", {}},
      {",", {}},
      {" , ", {}},
      {" projA , ,projB, projA", {"projA", "projB"}},
      {"*", {"*"}},
      {"Proj,proj", {"Proj", "proj"}},
      {"a;b", {"a;b"}},
      {"my proj", {"my proj"}},
  };
  // " projA , ,projB, projA" splits into four pieces: the blank one is dropped and the second
  // projA merges into the set, leaving {projA, projB}. Only commas separate, so "a;b" and "my
  // proj" each stay one entry.
  for (const auto& c : cases) EXPECT_EQ(detail::csv(c.text), c.expected) << c.text;
}

TEST(GrantModel, UnionWidensAndTheWildcardAbsorbs) {
  const struct {
    const char* name;
    std::vector<Grant> grants;
    Effective expected;
  } cases[] = {
      {"no grants", {}, EMPTY},
      {"wildcard absorbs names",
       {row({"projA"}, "read", {"specs"}), row({"projB", "*"}, "read", {"specs"})},
       {.projects = {"*"}, .zones = {"specs"}, .admin = false}},
      {"zone wildcard absorbs", {row({"a"}, "read", {"specs"}), row({"a"}, "read", {"*"})}, {.projects = {"a"}, .zones = {"*"}}},
      {"empty zones mean all", {row({"a"}, "read", {}), row({"b"}, "read", {})}, {.projects = {"a", "b"}, .zones = {"*"}}},
      {"empty projects grant nothing", {row({}, "admin", {})}, {.projects = {}, .zones = {"*"}, .admin = true}},
      {"only exact admin", {row({"a"}, "Admin"), row({"b"}, "write")}, {.projects = {"a", "b"}, .zones = {"*"}}},
      {"one admin row among reads", {row({"a"}), row({"b"}, "admin")}, {.projects = {"a", "b"}, .zones = {"*"}, .admin = true}},
  };
  // Projects and zones are merged separately, and "*" in either replaces the names beside it:
  // {projA} with {projB, *} gives {*}. An empty zone list widens to "*", whereas an empty project
  // list adds nothing. The scope must match "admin" exactly, so "Admin" leaves the flag false, and
  // one admin row sets it for the whole union.
  for (const auto& c : cases) EXPECT_EQ(union_of(c.grants), c.expected) << c.name;
  // Emptiness depends on projects alone: the admin flag and the "*" zone do not make a grant
  // without projects count as access.
  EXPECT_TRUE(union_of({row({}, "admin")}).is_empty());
}

TEST(GrantModel, MembershipAndAccessLevel) {
  const Effective all{.projects = {"*"}, .zones = {"*"}, .admin = true};
  const Effective one{.projects = {"projA"}, .zones = {"specs"}};
  EXPECT_TRUE(all.allows_project("anything"));
  EXPECT_TRUE(one.allows_project("projA"));
  // Project names compare case-sensitively, in line with the comma lists keeping case.
  EXPECT_FALSE(one.allows_project("PROJA"));
  EXPECT_TRUE(one.allows_zone("specs"));
  EXPECT_FALSE(one.allows_zone("code"));
  EXPECT_FALSE(all.is_empty());
  EXPECT_TRUE(Effective({.projects = {}, .zones = {"*"}, .admin = true}).is_empty());
  EXPECT_EQ(access_level(EMPTY), "read");
  // The level is derived from the admin flag, which yields "write"; without it the level is
  // "read".
  EXPECT_EQ(access_level(all), "write");
}

TEST(GrantModel, AvailableProjectsAreTheGrantsReachWithinWhatExists) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Effective all{.projects = {"*"}, .zones = {"*"}};
  const Effective admin_one{.projects = {"b", "missing"}, .zones = {"*"}, .admin = true};
  // The wildcard expands to the existing projects, and the result comes back sorted although the
  // input was {z, a}.
  EXPECT_EQ(available_projects(all, {"z", "a"}), (Pairs{{"a", "read"}, {"z", "read"}}));
  // Only b is both granted and existing: "missing" is granted but not in the list, while a and c
  // are listed but not granted.
  EXPECT_EQ(available_projects(admin_one, {"c", "b", "a"}), (Pairs{{"b", "write"}}));
  EXPECT_EQ(available_projects(EMPTY, {"a"}), Pairs{});
  EXPECT_EQ(available_projects(all, {}), Pairs{});
  // Duplicates in the list of existing projects are kept, so a caller that needs unique names must
  // pass unique names.
  EXPECT_EQ(available_projects(all, {"a", "a"}), (Pairs{{"a", "read"}, {"a", "read"}}));
}

}  // namespace
}  // namespace tovik::authz
