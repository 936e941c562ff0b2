// Registries of homes sharing one set of snapshots: a home's own changes
// replayed onto another copy, and a restore that keeps what lies in the store.

#include "tovik/config/registry_merge.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tovik/util/text.h"

namespace tovik::config {
namespace {

// "larkspur=001@t1:dev,prd wren=002@t2:dev": slug, id, creation stamp and
// environments of each project.
std::vector<ProjectRecord> registry(const std::string& listing) {
  std::vector<ProjectRecord> records;
  for (const auto& item : util::text::split(listing, " ")) {
    if (item.empty()) continue;
    const std::string text(item);
    const auto equals = text.find('='), at = text.find('@'), colon = text.find(':');
    ProjectRecord record{.id = text.substr(equals + 1, at - equals - 1),
                         .slug = text.substr(0, equals),
                         .created = text.substr(at + 1, colon - at - 1)};
    if (colon != std::string::npos) {
      for (const auto& environment : util::text::split(text.substr(colon + 1), ",")) {
        record.environments.emplace_back(environment);
      }
    }
    records.push_back(record);
  }
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.slug < b.slug; });
  return records;
}

// The registry in the form registry() reads, or "conflict: <message>".
template <class Merge>
std::string outcome(const Merge& merge) {
  try {
    std::string listing;
    for (const auto& record : merge()) {
      listing += (listing.empty() ? "" : " ") + record.slug + "=" + record.id + "@" + record.created + ":" +
              util::text::join(record.environments, ",");
    }
    return listing;
  } catch (const RegistryConflict& e) {
    return std::string("conflict: ") + e.what();
  }
}

TEST(RegistryMerge, AHomePublishesItsOwnChangesOntoTheCopyThereAndNothingElse) {
  const struct {
    const char* label;
    const char* base;
    const char* local;
    const char* remote;
    const char* merged;
  } cases[] = {
      {"a home that changed nothing keeps what another registered", "l=001@t1:dev", "l=001@t1:dev",
       "l=001@t1:dev w=002@t2:dev", "l=001@t1:dev w=002@t2:dev"},
      {"registered here", "l=001@t1:dev", "l=001@t1:dev h=003@t3:dev", "l=001@t1:dev w=002@t2:dev",
       "h=003@t3:dev l=001@t1:dev w=002@t2:dev"},
      {"an environment registered here", "l=001@t1:dev", "l=001@t1:dev,prd", "l=001@t1:col,dev w=002@t2:dev",
       "l=001@t1:col,dev,prd w=002@t2:dev"},
      {"an environment dropped here", "l=001@t1:dev,prd", "l=001@t1:dev", "l=001@t1:col,dev,prd",
       "l=001@t1:col,dev"},
      {"dropped here", "l=001@t1:dev w=002@t2:dev", "l=001@t1:dev", "l=001@t1:dev w=002@t2:dev h=003@t3:dev",
       "h=003@t3:dev l=001@t1:dev"},
      {"dropped here after a rename elsewhere", "w=002@t2:dev", "", "wren=002@t2:dev", ""},
      {"renamed here", "l=001@t1:dev", "heron=001@t1:dev", "l=001@t1:dev w=002@t2:dev",
       "heron=001@t1:dev w=002@t2:dev"},
      {"renamed here after a drop elsewhere", "l=001@t1:dev", "heron=001@t1:dev", "w=002@t2:dev", "w=002@t2:dev"},
      {"dropped and made again under its name here", "w=002@t2:dev", "w=002@t9:prd", "w=002@t2:dev",
       "w=002@t9:prd"},
      {"no known base: every local project counts as registered here", "", "l=001@t5:dev",
       "l=001@t1:col w=002@t2:dev", "l=001@t1:col,dev w=002@t2:dev"},
      {"changes already in the copy", "l=001@t1:dev", "heron=001@t1:dev,prd h=003@t3:dev",
       "heron=001@t1:dev,prd h=003@t3:dev", "h=003@t3:dev heron=001@t1:dev,prd"},
      {"an id registered here that the copy gives to another project", "l=001@t1:dev",
       "l=001@t1:dev h=002@t3:dev", "l=001@t1:dev w=002@t2:dev",
       "conflict: project 'h' (id 002) was registered here, but the other registry gives id 002 to project 'w'"},
      {"a slug registered here that the copy holds under another id", "", "w=003@t3:dev", "w=002@t2:dev",
       "conflict: project 'w' (id 003) was registered here, but the other registry holds project 'w' (id 002)"},
      {"renamed here to a slug the copy holds", "l=001@t1:dev", "h=001@t1:dev", "l=001@t1:dev h=002@t2:dev",
       "conflict: project 'h' (id 001) was renamed here from 'l', but the other registry holds project 'h' (id "
       "002)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return merge_registry_changes(registry(c.base), registry(c.local), registry(c.remote)); }),
              c.merged)
        << c.label;
  }
}

TEST(RegistryMerge, ARestoreKeepsEveryProjectAndEnvironmentWhoseRowsLieHere) {
  const std::map<std::string, std::set<std::string>> rows = {{"002", {"dev", "prd"}}, {"004", {"dev"}}};
  const struct {
    const char* label;
    const char* remote;
    const char* local;
    const char* installed;
  } cases[] = {
      {"the copy as it is where nothing of the local registry holds rows", "l=001@t1:dev", "l=001@t1:dev,prd",
       "l=001@t1:dev"},
      {"a project the copy lacks", "l=001@t1:dev", "l=001@t1:dev w=002@t2:dev",
       "l=001@t1:dev w=002@t2:dev"},
      {"an environment the copy lacks, only where rows lie", "w=002@t2:dev", "w=002@t2:col,dev,prd",
       "w=002@t2:dev,prd"},
      {"a project renamed in the copy keeps its new name", "wren=002@t2:col", "w=002@t2:dev",
       "wren=002@t2:col,dev"},
      {"a project whose id the copy gives to another", "h=002@t7:dev", "w=002@t2:dev",
       "conflict: project 'w' (id 002) was kept here, as its tables hold rows, but the other registry gives id 002 "
       "to project 'h'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return registry_keeping_rows(registry(c.remote), registry(c.local), rows); }),
              c.installed)
        << c.label;
  }
}

}  // namespace
}  // namespace tovik::config
