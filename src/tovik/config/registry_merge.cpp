/*
 * Combines lists of project records by copying one list into a map keyed by slug, changing that
 * map and flattening it again, so merged results come out in slug order. A record is first looked
 * up with find_same, which can find a project under another slug; one that is to enter the map
 * under a new slug then has to pass require_unclaimed. Conflicts travel as RegistryConflict out of
 * the merge functions, except in with_listed_pairs, which turns them into messages.
 * lost_without_cause and projects_not_held change nothing and only compare lists. No state
 * outlives a call, and the input lists are left as they were.
 */
#include "tovik/config/registry_merge.h"

#include <algorithm>

#include "tovik/util/text.h"

namespace tovik::config {
namespace {

using util::text::py_repr;
using Projects = std::map<std::string, ProjectRecord>;  // by slug

// Records are copied, so later changes do not reach the caller's list. Of two records with the
// same slug, the later one wins.
Projects by_slug(const std::vector<ProjectRecord>& records) {
  Projects projects;
  for (const auto& record : records) projects[record.slug] = record;
  return projects;
}

// The key is dropped here, so a record's own slug must agree with the key it lies under;
// replay_rename changes both together for that reason.
std::vector<ProjectRecord> records_of(const Projects& projects) {
  std::vector<ProjectRecord> records;
  for (const auto& [slug, record] : projects) records.push_back(record);
  return records;
}

bool have_identities(const ProjectRecord& a, const ProjectRecord& b) { return !a.uid.empty() && !b.uid.empty(); }

// With uids on both sides nothing else counts: uids "a" and "b" are two projects even when both
// say id 002 and slug 'x'. With one uid empty, id and slug must both match.
bool same_project(const ProjectRecord& a, const ProjectRecord& b) {
  if (have_identities(a, b)) return a.uid == b.uid;
  return a.id == b.id && a.slug == b.slug;
}

std::string project_text(const ProjectRecord& record) {
  return "project " + py_repr(record.slug) + " (id " + record.id + ")";
}

// The record of `projects` that is `record`'s project, or none. Throws
// RegistryConflict when `projects` holds that project under another id: its
// rows lie under one id, and either registry would lose them.
ProjectRecord* find_same(Projects& projects, const ProjectRecord& record) {
  // Scans all records instead of looking up the slug, as a rename may have put the project under
  // another one. Differing ids can only turn up on a uid match, since the match without uids
  // already needs equal ids. The returned pointer leads into the map and ends with its entry.
  for (auto& [slug, candidate] : projects) {
    if (!same_project(candidate, record)) continue;
    if (candidate.id != record.id) {
      throw RegistryConflict(project_text(record) + " is the project the other registry holds under id " +
                             candidate.id + " as " + py_repr(candidate.slug));
    }
    return &candidate;
  }
  return nullptr;
}

// The map is keyed by slug, so an id can only be found by a scan.
const ProjectRecord* holding_id(const Projects& projects, const std::string& id) {
  for (const auto& [slug, record] : projects) {
    if (record.id == id) return &record;
  }
  return nullptr;
}

// The result points into the caller's vector and holds only while that vector is unchanged.
const ProjectRecord* find_record(const std::vector<ProjectRecord>& records, const std::string& slug) {
  const auto it = std::find_if(records.begin(), records.end(),
                               [&slug](const ProjectRecord& record) { return record.slug == slug; });
  return it == records.end() ? nullptr : &*it;
}

// Adding an environment twice has no effect, and the list is sorted again after each real
// addition.
void add_environment(ProjectRecord& record, const std::string& environment) {
  if (record.lists_environment(environment)) return;
  record.environments.push_back(environment);
  std::sort(record.environments.begin(), record.environments.end());
}

// Refuses `record` where `projects` gives its slug or its id to another project.
void require_unclaimed(const Projects& projects, const ProjectRecord& record, const std::string& done_here) {
  // Callers first make sure the project itself is not in the map, by find_same or by erasing its
  // old entry, so a hit on slug or id here belongs to another project. The slug is tested first
  // and decides the message when both clash.
  if (const auto it = projects.find(record.slug); it != projects.end()) {
    // Same name and id, yet not the same project: two homes registered it at once.
    std::string other = project_text(it->second);
    // With slug and id both equal the two descriptions would read the same, so the message says
    // "another" and adds the creation stamp if there is one.
    if (it->second.id == record.id) {
      other = "another " + other + (it->second.created.empty() ? "" : " (created " + it->second.created + ")");
    }
    throw RegistryConflict(project_text(record) + " was " + done_here + ", but the other registry holds " + other);
  }
  if (const ProjectRecord* other = holding_id(projects, record.id)) {
    throw RegistryConflict(project_text(record) + " was " + done_here + ", but the other registry gives id " +
                           record.id + " to project " + py_repr(other->slug));
  }
}

void replay_drop(Projects& merged, const ProjectRecord& dropped) {
  // Erases under the slug the project has in the merged map, which may differ from the dropped
  // record's slug after a rename elsewhere.
  if (const ProjectRecord* there = find_same(merged, dropped)) merged.erase(there->slug);
}

void replay_rename(Projects& merged, const ProjectRecord& before, const std::string& new_slug) {
  // Searches with the old record: where a uid is missing, the match needs the slug the project had
  // before the rename.
  ProjectRecord* there = find_same(merged, before);
  if (there == nullptr || there->slug == new_slug) return;  // dropped there, or renamed already
  ProjectRecord renamed = *there;
  // The old entry has to go before the check, or require_unclaimed would find the project's own id
  // and refuse the rename. If the check throws, the half-changed map is discarded with the whole
  // merge.
  merged.erase(renamed.slug);
  renamed.slug = new_slug;
  require_unclaimed(merged, renamed, "renamed here from " + py_repr(before.slug));
  merged[new_slug] = std::move(renamed);
}

void replay_environments(Projects& merged, const ProjectRecord& before, const ProjectRecord& now) {
  // Searches with the new record, since a rename has been replayed by now and a match without uids
  // needs the new slug.
  ProjectRecord* there = find_same(merged, now);
  if (there == nullptr) return;  // dropped there
  // Only differences are carried over. With before {dev, prd}, now {dev, tst} and a merged list
  // {dev, prd, qa}, tst is added and prd removed, which leaves {dev, qa, tst}.
  for (const auto& environment : now.environments) {
    if (!before.lists_environment(environment)) add_environment(*there, environment);
  }
  for (const auto& environment : before.environments) {
    if (now.lists_environment(environment)) continue;
    auto& list = there->environments;
    // Removing an environment that is already gone there changes nothing, and the order of the
    // others is kept.
    list.erase(std::remove(list.begin(), list.end(), environment), list.end());
    there->code_pins.erase(environment);  // its pin ends with it
  }
}

// Code folders pinned, pinned anew or unpinned here, environment by environment: each goes with
// the project, and an environment's pin made elsewhere stays where this home changed none.
void replay_code_pins(Projects& merged, const ProjectRecord& before, const ProjectRecord& now) {
  ProjectRecord* there = find_same(merged, now);
  if (there == nullptr) return;
  // Unpinning is a difference too, so an empty pin is copied as well.
  if (now.code_pin != before.code_pin) there->code_pin = now.code_pin;
  // The union of both key sets is needed: a removed pin appears only in the old record, a new one
  // only in the current record.
  std::set<std::string> environments;
  for (const auto& [environment, pin] : before.code_pins) environments.insert(environment);
  for (const auto& [environment, pin] : now.code_pins) environments.insert(environment);
  for (const auto& environment : environments) {
    const auto was = before.code_pins.find(environment);
    const auto is = now.code_pins.find(environment);
    const bool had = was != before.code_pins.end();
    const bool has = is != now.code_pins.end();
    // Skips environments whose pin is unchanged. The test of has comes before the comparison, so
    // neither iterator is read at its end.
    if (had == has && (!has || was->second == is->second)) continue;
    if (has) {
      there->code_pins[environment] = is->second;
    } else {
      there->code_pins.erase(environment);
    }
  }
}

void replay_registration(Projects& merged, const ProjectRecord& registered) {
  // A project that is already there is extended, not replaced: its environments are joined with
  // the registered ones, and pins set here overwrite those there, while a missing pin here removes
  // none.
  if (ProjectRecord* there = find_same(merged, registered)) {
    for (const auto& environment : registered.environments) add_environment(*there, environment);
    if (registered.code_pin) there->code_pin = registered.code_pin;
    for (const auto& [environment, pin] : registered.code_pins) there->code_pins[environment] = pin;
    return;
  }
  require_unclaimed(merged, registered, "registered here");
  merged[registered.slug] = registered;
}

}  // namespace

// The identity, else the creation stamp, tells a project renamed from one
// dropped and made again under the same slug, which may get the same id.
bool same_in_history(const ProjectRecord& before, const ProjectRecord& now) {
  // Equal ids are required even when the uids match, so a record whose id changed counts as one
  // project dropped and another registered.
  if (before.id != now.id) return false;
  if (have_identities(before, now)) return before.uid == now.uid;
  // Without both stamps only the slug is left to go by, so a rename of such a record reads as a
  // drop followed by a registration.
  if (before.created.empty() || now.created.empty()) return before.slug == now.slug;
  return before.created == now.created;
}

std::vector<ProjectRecord> merge_registry_changes(const std::vector<ProjectRecord>& base,
                                                 const std::vector<ProjectRecord>& local,
                                                 const std::vector<ProjectRecord>& remote) {
  Projects merged = by_slug(remote);
  // New projects are collected first but replayed last. If 'x' with id 002 was dropped and made
  // again with the same slug and id, the drop must free both before require_unclaimed sees the new
  // record. The pointers lead into local, which outlives them.
  std::vector<const ProjectRecord*> registered;
  for (const auto& now : local) {
    const auto before = std::find_if(base.begin(), base.end(),
                                     [&now](const ProjectRecord& record) { return same_in_history(record, now); });
    if (before == base.end()) registered.push_back(&now);
  }
  for (const auto& before : base) {
    const auto now = std::find_if(local.begin(), local.end(),
                                  [&before](const ProjectRecord& record) { return same_in_history(before, record); });
    if (now == local.end()) {
      replay_drop(merged, before);
      continue;
    }
    // The rename must come first, as the two steps after it look the project up by its current
    // record.
    if (now->slug != before.slug) replay_rename(merged, before, now->slug);
    replay_environments(merged, before, *now);
    replay_code_pins(merged, before, *now);
  }
  for (const ProjectRecord* record : registered) replay_registration(merged, *record);
  return records_of(merged);
}

std::vector<ProjectRecord> with_listed_pairs(const std::vector<ProjectRecord>& merged,
                                             const std::vector<ProjectRecord>& base,
                                             const std::vector<ProjectRecord>& local,
                                             const std::vector<ProjectRecord>& listed,
                                             std::vector<std::string>& left_out) {
  Projects result = by_slug(merged);
  // Whether this home dropped the pair itself: its own change decides it.
  const auto dropped_here = [&](const ProjectRecord& project, const std::string& environment) {
    for (const auto& before : base) {
      // A listed record comes from another copy, so it is matched to base by same_project; base
      // and local are one home's history, so same_in_history links those two.
      if (!same_project(before, project) || !before.lists_environment(environment)) continue;
      const auto now = std::find_if(local.begin(), local.end(), [&before](const ProjectRecord& record) {
        return same_in_history(before, record);
      });
      // A project gone from local counts as having dropped all its environments.
      return now == local.end() || !now->lists_environment(environment);
    }
    return false;
  };
  for (const auto& project : listed) {
    std::vector<std::string> environments;
    for (const auto& environment : project.environments) {
      if (!dropped_here(project, environment)) environments.push_back(environment);
    }
    // Nothing is left to add when this home dropped every listed environment, or when the project
    // lists none.
    if (environments.empty()) continue;
    // Each project has its own try block, so a conflict leaves out that project alone. Both
    // throwing calls come before the map is changed for it.
    try {
      if (ProjectRecord* there = find_same(result, project)) {
        for (const auto& environment : environments) add_environment(*there, environment);
        continue;
      }
      ProjectRecord added = project;
      added.environments = environments;
      std::sort(added.environments.begin(), added.environments.end());
      require_unclaimed(result, added, "listed by its own copy");
      result[added.slug] = std::move(added);
    } catch (const RegistryConflict& e) {
      left_out.emplace_back(e.what());
    }
  }
  return records_of(result);
}

namespace {

// The record `base` gives the project `there` of a copy: under its slug, or,
// both carrying identities, under the slug it had before another home renamed
// it (a rename this home took without publishing since).
const ProjectRecord* known_before(const std::vector<ProjectRecord>& base, const ProjectRecord& there) {
  // The slug goes before the uid, so the record found may be a different project that merely has
  // the same slug; the caller compares ids to rule that out.
  if (const ProjectRecord* same_slug = find_record(base, there.slug)) return same_slug;
  const auto renamed = std::find_if(base.begin(), base.end(), [&there](const ProjectRecord& record) {
    return have_identities(record, there) && record.uid == there.uid;
  });
  return renamed == base.end() ? nullptr : &*renamed;
}

}  // namespace

std::vector<std::string> lost_without_cause(const std::vector<ProjectRecord>& base,
                                            const std::vector<ProjectRecord>& local,
                                            const std::vector<ProjectRecord>& copy,
                                            const std::vector<ProjectRecord>& merged) {
  std::vector<std::string> lost;
  for (const auto& there : copy) {
    const ProjectRecord* before = known_before(base, there);
    const bool known_here = before != nullptr && before->id == there.id;
    const ProjectRecord* kept = find_record(merged, there.slug);
    // A project counts as kept only if slug and id both match. When it is lost it is reported
    // once, without its environments.
    if (kept == nullptr || kept->id != there.id) {
      // Dropped here, or renamed here (then listed under its new slug).
      const ProjectRecord* now = find_record(local, there.slug);
      // If base and copy list 'x' as 002 and local renamed it to 'y', its absence is explained. It
      // is lost if base did not know it, or if local still lists 'x' as 002.
      if (!known_here || (now != nullptr && now->id == there.id)) lost.push_back(project_text(there));
      continue;
    }
    const ProjectRecord* now = find_record(local, there.slug);
    for (const auto& environment : there.environments) {
      if (kept->lists_environment(environment)) continue;
      // An environment that base did not list cannot have been dropped here, so its absence is
      // reported.
      const bool dropped_here = known_here && before->lists_environment(environment) &&
                                (now == nullptr || !now->lists_environment(environment));
      if (!dropped_here) lost.push_back("environment " + py_repr(environment) + " of project " + py_repr(there.slug));
    }
  }
  return lost;
}

std::vector<ProjectRecord> registry_keeping_rows(const std::vector<ProjectRecord>& remote,
                                                 const std::vector<ProjectRecord>& local,
                                                 const std::map<std::string, std::set<std::string>>& rows) {
  Projects merged = by_slug(remote);
  for (const auto& record : local) {
    const auto found = rows.find(record.id);
    if (found == rows.end()) continue;
    std::vector<std::string> holding;
    // Only environments that the record lists and that hold rows count; a project left with none
    // is not carried over, and remote alone decides about it.
    for (const auto& environment : record.environments) {
      if (found->second.contains(environment)) holding.push_back(environment);
    }
    if (holding.empty()) continue;
    // A project that remote has keeps its fields there and gains only the environments with rows.
    if (ProjectRecord* there = find_same(merged, record)) {
      for (const auto& environment : holding) add_environment(*there, environment);
      continue;
    }
    require_unclaimed(merged, record, "kept here, as its tables hold rows");
    merged[record.slug] = record;
  }
  return records_of(merged);
}

std::vector<ProjectRecord> projects_not_held(const std::vector<ProjectRecord>& mine,
                                             const std::vector<ProjectRecord>& other) {
  std::vector<ProjectRecord> missing;
  for (const auto& record : mine) {
    const bool held = std::any_of(other.begin(), other.end(), [&record](const ProjectRecord& there) {
      // The id is compared as well, because same_project accepts two records with equal uids and
      // different ids. A project without environments is held as soon as its record matches.
      return same_project(there, record) && there.id == record.id &&
             std::all_of(record.environments.begin(), record.environments.end(),
                         [&there](const std::string& environment) { return there.lists_environment(environment); });
    });
    if (!held) missing.push_back(record);
  }
  return missing;
}

}  // namespace tovik::config
