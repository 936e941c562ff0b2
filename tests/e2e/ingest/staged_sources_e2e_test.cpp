// tovik-ingest end to end: staged sources whose folder moved, sources whose folders overlap, and
// how far a run trusts the converter's word about what changed since the conversion it last
// ingested.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ingest/ingest_home.h"
#include "e2e/ingest/mount_namespace.h"
#include "support/build_paths.h"
#include "support/corpus_files.h"
#include "support/time_bounds.h"
#include "tovik/preingest/source_index.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"

namespace tovik::testing::ingest_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// A staged source whose folder moved keeps its old key registered beside the new one, and both
// serve its documents: every run says so and names the command that forgets the old key; once it
// is forgotten, the next run removes the old copy's documents. When a source's staged copy is gone
// with its folder, the run says that its documents go, and removes them.
TEST(IngestE2E, AStagedSourceWhoseFolderMovedIsNamedOnEveryRunUntilForgotten) {
  IngestHome h;
  using tovik::testing::write_file;
  const stdfs::path old_place = h.root() / "old" / "handbook";
  const stdfs::path new_place = h.root() / "new" / "handbook";
  write_file(old_place / "a.md", "# A\n\nThe ledger closes at midnight.\n");
  write_file(old_place / "b.md", "# B\n\nRefunds wait for the audit.\n");
  const auto ingest = [&](const stdfs::path& folder) {
    return h.run({"specs", "--path", folder.string(), "--project", "larkspur"});
  };
  ASSERT_EQ(ingest(old_place).status, 0);
  const std::string old_key = tovik::preingest::source_key(old_place);
  const std::string old_path = tovik::preingest::resolve_source(old_place).string();
  stdfs::rename(h.root() / "old", h.root() / "new");
  const std::string new_key = tovik::preingest::source_key(new_place);
  const std::string warning = "Staged source '" + old_key + "' was converted from " + old_path +
                              ", which no longer exists: its last staged copy is still ingested, beside '" + new_key +
                              "' from " + tovik::preingest::resolve_source(new_place).string() +
                              " — if that is where it moved, every document of it is served twice. Forget it with: "
                              "tovik-convert --axis specs --project larkspur --forget " +
                              old_key;
  for (int run = 0; run < 2; ++run) {
    const CliRun r = ingest(new_place);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(warning)) << run;
  }
  EXPECT_EQ(stored_doc_ids(h, "001_dev_specs"),
            (std::set<std::string>{old_key + "/a.md", old_key + "/b.md", new_key + "/a.md", new_key + "/b.md"}));
  const stdfs::path convert = tovik::testing::apps_dir() / "tovik-convert";
  EXPECT_THAT(h.run_program(convert, {"--status", "--axis", "specs", "--project", "larkspur"}).out,
              HasSubstr("    folder      : MISSING — its last staged copy is still ingested"));

  const CliRun forgot = h.run_program(convert, {"--axis", "specs", "--project", "larkspur", "--forget", old_key});
  ASSERT_EQ(forgot.status, 0) << forgot.err;
  CliRun r = ingest(new_place);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 0 changed, 2 removed (of 2 file(s))."));
  EXPECT_THAT(r.err, Not(HasSubstr("Staged source '")));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_specs"), (std::set<std::string>{new_key + "/a.md", new_key + "/b.md"}));

  // It moves again, and its staged copy goes with the folder it was converted from.
  const stdfs::path newer_place = h.root() / "newer" / "handbook";
  const std::string newer_key = tovik::preingest::source_key(newer_place);
  const std::string new_path = tovik::preingest::resolve_source(new_place).string();
  stdfs::rename(h.root() / "new", h.root() / "newer");
  stdfs::remove_all(h.home() / "staging" / "larkspur" / "specs" / new_key);
  const std::string gone = "its staged copy is gone as well, so an ingest of the axis removes the documents it gave";
  // Its documents are every document of the axis, so the removal asks for --yes.
  r = h.run({"specs", "--path", newer_place.string(), "--project", "larkspur", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Staged source '" + new_key + "' was converted from " + new_path +
                               ", which no longer exists: " + gone + ". Forget it with: tovik-convert --axis specs "
                               "--project larkspur --forget " + new_key));
  EXPECT_THAT(r.err, Not(HasSubstr("still ingested")));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_specs"), (std::set<std::string>{newer_key + "/a.md", newer_key + "/b.md"}));
  EXPECT_THAT(h.run_program(convert, {"--status", "--axis", "specs", "--project", "larkspur"}).out,
              HasSubstr("    folder      : MISSING — " + gone + ". Forget it with: "));
}

// A folder of docs/ with a decision-record folder docs/adr/ in it, and a folder of notes/ beside
// it, each holding one file of the axis: a bug record for bugs, else Markdown (a spec, or a work
// item).
struct NestedFolders {
  IngestHome h;
  tovik::util::env::ScopedVar roots{"TOVIK_INGEST_PATH_ROOTS", h.root().string()};

  explicit NestedFolders(const std::string& axis) {
    using tovik::testing::write_file;
    if (axis == "bugs") {
      write_file(notes() / "n.json", bug("BUG-700", "Notes lost"));
      write_file(docs() / "a.json", bug("BUG-701", "Ledger closed early"));
      write_file(adr() / "0001.json", bug("BUG-702", "Storage ran full"));
      return;
    }
    write_file(notes() / "n.md", "---\ntitle: Notes\n---\n# Notes\n\nMeetings end on time.\n");
    write_file(docs() / "a.md", "---\ntitle: Ledger\n---\n# Ledger\n\nThe ledger closes at midnight.\n");
    write_file(adr() / "0001.md", "---\ntitle: Storage\n---\n# Storage\n\nWe keep the ledger in Postgres.\n");
  }
  static std::string bug(const std::string& id, const std::string& title) {
    return json{{"id", id}, {"title", title}, {"root_cause", "A clock ran ahead."}, {"fix_summary", "Synced."},
                {"status", "resolved"}}
        .dump();
  }
  stdfs::path docs() const { return stdfs::canonical(h.root()) / "docs"; }
  stdfs::path adr() const { return docs() / "adr"; }
  stdfs::path notes() const { return stdfs::canonical(h.root()) / "notes"; }
  std::string key(const stdfs::path& folder) const { return tovik::preingest::source_key(folder); }
  CliRun ingest(const std::string& axis, const stdfs::path& folder) const {
    return h.run({axis, "--path", folder.string(), "--project", "larkspur"});
  }
  CliRun ingest_path(const std::string& axis, const stdfs::path& folder) const {
    const ToolCall call{"ingest_path", {{"path", folder.string()}, {"axis", axis}}};
    const auto session = serve_session(h, "larkspur", {call});
    EXPECT_EQ(session.status, 0) << session.err;
    const json reply = stdio_session_results(session.out, 1).front();
    return {reply.value("exit_code", -1), reply.dump(), reply.value("log_tail", "")};
  }
  std::set<std::string> stored(const std::string& axis) const {
    return stored_doc_ids(h, "001_dev_" + std::string(axis == "bugs" ? "bug_memory" : axis));
  }
};

// A specs, bugs or DevOps folder inside one already remembered for the same axis (docs/adr after
// docs), or holding one (docs after docs/adr), is refused on every road that remembers a source, in
// one line that names the remembered source and the way out; nothing is converted, registered or
// stored. The way out, followed, takes the folder, and every document is stored once.
TEST(IngestE2E, AFolderInsideOrHoldingARememberedSourceOfTheAxisIsRefusedAndNothingIsStoredTwice) {
  enum class Road { Ingest, All, Convert, IngestPath };
  struct Case {
    std::string name;
    std::string axis;
    Road road;
    bool inner_second;  // docs/adr after docs; else docs after docs/adr
  };
  const std::vector<Case> cases = {
      {"tovik-ingest specs, docs/adr after docs", "specs", Road::Ingest, true},
      {"tovik-ingest specs, docs after docs/adr", "specs", Road::Ingest, false},
      {"tovik-ingest bugs, docs after docs/adr", "bugs", Road::Ingest, false},
      {"tovik-ingest devops, docs/adr after docs", "devops", Road::Ingest, true},
      {"tovik-ingest all, docs after docs/adr", "specs", Road::All, false},
      {"tovik-convert, docs/adr after docs", "specs", Road::Convert, true},
      {"ingest_path, docs after docs/adr", "specs", Road::IngestPath, false},
      {"ingest_path bugs, docs/adr after docs", "bugs", Road::IngestPath, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NestedFolders f(c.axis);
    const stdfs::path first = c.inner_second ? f.docs() : f.adr();
    const stdfs::path second = c.inner_second ? f.adr() : f.docs();
    const auto road = [&](const stdfs::path& folder) -> CliRun {
      switch (c.road) {
        case Road::Ingest: return f.ingest(c.axis, folder);
        case Road::All: return f.h.run({"all", "--path", folder.string(), "--project", "larkspur"});
        case Road::Convert:
          return f.h.run_program(kConvert, {"--src", folder.string(), "--axis", c.axis, "--project", "larkspur"});
        case Road::IngestPath: return f.ingest_path(c.axis, folder);
      }
      return {};
    };
    // Another source of the axis beside them, so that no way out removes every document of it.
    ASSERT_EQ(f.ingest(c.axis, f.notes()).status, 0);
    const CliRun remembered = f.ingest(c.axis, first);
    ASSERT_EQ(remembered.status, 0) << remembered.err;
    const std::set<std::string> before = f.stored(c.axis);
    ASSERT_EQ(before.size(), c.inner_second ? 3u : 2u);

    const CliRun refused = road(second);
    const std::string forget = "tovik-convert --axis " + c.axis + " --project larkspur --forget " + f.key(first);
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_THAT(refused.out + refused.err,
                HasSubstr("Refusing to stage " + second.string() + ": it " +
                          (c.inner_second ? "lies inside " : "holds ") + first.string() + " (source '" + f.key(first) +
                          "')"));
    EXPECT_THAT(refused.out + refused.err, HasSubstr(forget));
    EXPECT_EQ(tovik::preingest::known_keys("larkspur", c.axis, f.h.home() / "staging"),
              (std::set<std::string>{f.key(f.notes()), f.key(first)}));
    EXPECT_FALSE(stdfs::exists(f.h.home() / "staging" / "larkspur" / c.axis / f.key(second)));
    EXPECT_EQ(f.stored(c.axis), before);

    if (c.inner_second) {
      // The way out: the remembered folder holds this one; ingested again, it takes its changes.
      const std::string instead = "Ingest " + first.string() + " instead (tovik-ingest " + c.axis +
                                  " --project larkspur --path " + first.string() + " converts this folder with it)";
      EXPECT_THAT(refused.out + refused.err, HasSubstr(instead));
      if (c.axis == "bugs") {
        tovik::testing::write_file(f.adr() / "0002.json", NestedFolders::bug("BUG-703", "Queue stalled"));
      } else {
        tovik::testing::write_file(f.adr() / "0002.md", "---\ntitle: Queue\n---\n# Queue\n\nWe queue refunds.\n");
      }
      const CliRun again = f.ingest(c.axis, first);
      ASSERT_EQ(again.status, 0) << again.err;
      const std::set<std::string> after = f.stored(c.axis);
      EXPECT_EQ(after.size(), before.size() + 1) << ::testing::PrintToString(after);
      EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()));
      continue;
    }
    // The way out: the remembered folder inside this one is forgotten, and this one then serves
    // its documents, each once.
    const CliRun forgot =
        f.h.run_program(kConvert, {"--axis", c.axis, "--project", "larkspur", "--forget", f.key(first)});
    ASSERT_EQ(forgot.status, 0) << forgot.err;
    const CliRun taken = road(second);
    ASSERT_EQ(taken.status, 0) << taken.out << taken.err;
    const std::string notes = f.key(f.notes()), docs = f.key(second);
    const std::set<std::string> expected =
        c.axis == "bugs" ? std::set<std::string>{"BUG-700", "BUG-701", "BUG-702"}
                         : std::set<std::string>{notes + "/n.md", docs + "/a.md", docs + "/adr/0001.md"};
    EXPECT_EQ(f.stored(c.axis), expected);
  }
}

// Sources that overlap already (remembered before overlaps were refused, here by a source index
// that lists both): every run of the axis says which lies inside which and how to forget it, and
// --status marks it; once it is forgotten, the next run serves each document once.
TEST(IngestE2E, RememberedSourcesThatOverlapAreNamedOnEveryRunUntilOneIsForgotten) {
  NestedFolders f("specs");
  ASSERT_EQ(f.ingest("specs", f.adr()).status, 0);
  const stdfs::path index = f.h.home() / "staging" / "larkspur" / "specs.sources.json";
  const json inner_only = json::parse(tovik::util::fs::read_file(index));
  stdfs::remove(index);
  ASSERT_EQ(f.ingest("specs", f.docs()).status, 0);
  json both = json::parse(tovik::util::fs::read_file(index));
  both["sources"].update(inner_only["sources"]);
  tovik::util::fs::atomic_write(index, both.dump(2));

  const std::string docs_key = f.key(f.docs()), adr_key = f.key(f.adr());
  const std::string twice = "lies inside '" + docs_key + "' (" + f.docs().string() +
                            "), whose staged copy holds its files too: every document of it is served twice. Forget it "
                            "with: tovik-convert --axis specs --project larkspur --forget " + adr_key;
  for (int run = 0; run < 2; ++run) {
    const CliRun r = f.h.run({"specs", "--project", "larkspur", "--path",
                              (f.h.home() / "staging" / "larkspur" / "specs").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Staged source '" + adr_key + "' (from " + f.adr().string() + ") " + twice));
  }
  EXPECT_EQ(f.stored("specs"), (std::set<std::string>{adr_key + "/0001.md", docs_key + "/a.md",
                                                        docs_key + "/adr/0001.md"}));
  EXPECT_THAT(f.h.run_program(kConvert, {"--status", "--axis", "specs", "--project", "larkspur"}).out,
              HasSubstr("    overlaps    : " + twice));
  // The inner folder converted again is refused with the way out that ends the overlap: it goes,
  // and the folder that holds it is ingested (which the steps below follow).
  const CliRun inner = f.ingest("specs", f.adr());
  EXPECT_EQ(inner.status, 2) << inner.err;
  EXPECT_THAT(inner.err, HasSubstr("This folder is registered itself, as source '" + adr_key + "', and " +
                                   f.docs().string() + " serves its files too: forget this source and ingest that "
                                   "folder instead: tovik-convert --axis specs --project larkspur --forget " + adr_key +
                                   " && tovik-ingest specs --project larkspur --path " + f.docs().string() + "."));

  ASSERT_EQ(f.h.run_program(kConvert, {"--axis", "specs", "--project", "larkspur", "--forget", adr_key}).status, 0);
  const CliRun r = f.ingest("specs", f.docs());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("served twice")));
  EXPECT_EQ(f.stored("specs"), (std::set<std::string>{docs_key + "/a.md", docs_key + "/adr/0001.md"}));
}

// The same folder by another name, or a folder inside or holding a remembered source's that only
// another name shows (a link left in the place of a folder that moved, a bind mount): refused on
// the roads that remember a source as a folder that overlaps by its own name is, with nothing
// converted, registered or stored, and the way out it names, followed, serves each file once.
TEST(IngestE2E, AFolderThatOverlapsARememberedSourceOnlyByAnotherNameIsRefusedToo) {
  struct Case {
    std::string name;
    std::string axis;
    bool by_convert;  // refused on tovik-convert's road, else tovik-ingest's
    Mounts mounts;    // bind mounts that every run has
    bool moved;       // docs/ moved to moved/docs/ after it was ingested, a link left in its place
    std::string second;  // the folder the refused run names, under the home's root
    std::string told;    // how that folder stands to docs/ ("<docs>" and "<key>" stand for them)
    bool instead;        // the way out ingests docs/ instead; else it forgets docs/'s source
  };
  const std::vector<Case> cases = {
      {"a link left in the place of the remembered folder, which moved", "specs", false, {}, true, "docs",
       "is the folder of <docs> (source '<key>'), whose staged copy holds its files", false},
      {"a bind mount of the remembered folder", "bugs", true, {{"docs", "mnt"}}, false, "mnt",
       "is the folder of <docs> (source '<key>', by another name), whose staged copy holds its files", true},
      {"a bind mount of a folder inside it", "devops", false, {{"docs/adr", "mnt"}}, false, "mnt",
       "lies inside <docs> (source '<key>', by another name), whose staged copy holds its files", true},
      {"a folder holding a bind mount of it", "specs", false, {{"docs", "outer/m"}}, false, "outer",
       "holds <docs> (source '<key>', by another name), whose files it would stage again", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NestedFolders f(c.axis);
    const stdfs::path root = stdfs::canonical(f.h.root());
    stdfs::create_directories(root / "mnt");
    stdfs::create_directories(root / "outer" / "m");
    if (!c.mounts.empty()) {
      if (const auto why = no_mount_namespace(f.h)) GTEST_SKIP() << *why;
    }
    const auto in_mounts = [&](const stdfs::path& program, std::vector<std::string> args) {
      return c.mounts.empty() ? f.h.run_program(program, std::move(args))
                              : run_with_mounts(f.h, c.mounts, program, std::move(args));
    };
    const auto ingest = [&](const stdfs::path& folder) {
      return in_mounts(kIngest, {c.axis, "--path", folder.string(), "--project", "larkspur"});
    };
    ASSERT_EQ(ingest(f.notes()).status, 0);
    ASSERT_EQ(ingest(f.docs()).status, 0);
    const std::string docs_key = f.key(f.docs());
    const std::set<std::string> before = f.stored(c.axis);
    ASSERT_EQ(before.size(), 3u);
    if (c.moved) {
      stdfs::create_directories(root / "moved");
      stdfs::rename(f.docs(), root / "moved" / "docs");
      stdfs::create_directory_symlink(root / "moved" / "docs", f.docs());
    }

    const stdfs::path second = stdfs::canonical(root / c.second);
    const CliRun refused =
        c.by_convert ? in_mounts(kConvert, {"--src", (root / c.second).string(), "--axis", c.axis, "--project",
                                            "larkspur"})
                     : ingest(root / c.second);
    std::string told = c.told;
    told.replace(told.find("<docs>"), 6, f.docs().string());
    told.replace(told.find("<key>"), 5, docs_key);
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("Refusing to stage " + second.string() + ": it " + told + " — the sources of '" +
                                       c.axis + "' of project 'larkspur' may not overlap"));
    const std::string forget = "tovik-convert --axis " + c.axis + " --project larkspur --forget " + docs_key;
    EXPECT_THAT(refused.err, HasSubstr(forget + ". Nothing was staged."));
    EXPECT_EQ(tovik::preingest::known_keys("larkspur", c.axis, f.h.home() / "staging"),
              (std::set<std::string>{f.key(f.notes()), docs_key}));
    EXPECT_FALSE(stdfs::exists(f.h.home() / "staging" / "larkspur" / c.axis / f.key(second)));
    EXPECT_EQ(f.stored(c.axis), before);

    // The way out, followed as it is told: every file is stored once, the notes' among them.
    if (c.instead) {
      EXPECT_THAT(refused.err, HasSubstr("Ingest " + f.docs().string() + " instead (tovik-ingest " + c.axis +
                                         " --project larkspur --path " + f.docs().string()));
      const CliRun again = ingest(f.docs());
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(f.stored(c.axis), before);
      continue;
    }
    EXPECT_THAT(refused.err, HasSubstr("Forget that source first, then run again"));
    ASSERT_EQ(f.h.run_program(kConvert, {"--axis", c.axis, "--project", "larkspur", "--forget", docs_key}).status, 0);
    const CliRun taken = ingest(root / c.second);
    ASSERT_EQ(taken.status, 0) << taken.out << taken.err;
    const std::set<std::string> after = f.stored(c.axis);
    EXPECT_EQ(after.size(), 3u) << ::testing::PrintToString(after);
    EXPECT_EQ(std::count_if(after.begin(), after.end(),
                            [&](const std::string& id) { return id.starts_with(docs_key + "/"); }),
              0);
  }
}

// Two conversions of folders that overlap, run at the same time, never both register: the one that
// would register second is refused as it registers, and what it staged goes. The first of them is
// held inside its converter (a PDF of its own) until the other has ended.
TEST(IngestE2E, TwoConversionsOfOverlappingFoldersAtOnceNeverBothRegister) {
  struct Race {
    const char* name;
    bool held_is_outer;  // docs/ is held, docs/adr/ runs meanwhile; else the other way round
  };
  for (const Race race : {Race{"docs/ held, docs/adr/ meanwhile", true}, Race{"docs/adr/ held, docs/ meanwhile", false}}) {
    SCOPED_TRACE(race.name);
    NestedFolders f("specs");
    const stdfs::path bin = f.h.root() / "bin";
    const tovik::util::env::ScopedVar path("PATH", bin.string() + ":" + tovik::util::env::get("PATH").value_or("/bin"));
    stdfs::create_directories(bin);
    // The converter stand-in holds the first conversion that reaches it until "go" is there (at most
    // a minute), and prints the PDF's text after its first line.
    tovik::util::fs::atomic_write(bin / "pdftotext",
                                  "#!/bin/sh\nif mkdir '" + (bin / "held").string() + "' 2>/dev/null; then\n  i=0\n"
                                  "  while [ ! -e '" + (bin / "go").string() + "' ] && [ $i -lt 600 ]; do sleep 0.1; "
                                  "i=$((i+1)); done\nfi\ntail -n +2 \"$4\"\n",
                                  {.new_file_mode = 0755});
    const stdfs::path held = race.held_is_outer ? f.docs() : f.adr();
    const stdfs::path meanwhile = race.held_is_outer ? f.adr() : f.docs();
    tovik::util::fs::atomic_write(held / "held.pdf", "%PDF-1.4\n# Held\n\nConverted while the other ran.\n");
    const auto convert = [&f](const stdfs::path& folder) {
      return f.h.run_program(kConvert, {"--src", folder.string(), "--axis", "specs", "--project", "larkspur"});
    };
    auto first = std::async(std::launch::async, convert, held);
    ASSERT_TRUE(tovik::testing::wait_until([&] { return stdfs::exists(bin / "held"); }, std::chrono::minutes(2),
                                           std::chrono::milliseconds(100))) << "the held conversion never reached its converter";
    const CliRun second = convert(meanwhile);
    EXPECT_EQ(second.status, 0) << second.err;
    tovik::util::fs::atomic_write(bin / "go", "");
    const CliRun refused = first.get();
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("Refusing to stage " + held.string() + ": it " +
                                       (race.held_is_outer ? "holds " : "lies inside ") + meanwhile.string() +
                                       " (source '" + f.key(meanwhile) + "')"));
    EXPECT_THAT(refused.out, Not(HasSubstr("Source registered")));
    EXPECT_EQ(tovik::preingest::known_keys("larkspur", "specs", f.h.home() / "staging"),
              std::set<std::string>{f.key(meanwhile)});
    // Nothing of the refused conversion is left: no subtree, manifest or record of its own.
    for (const auto& entry : stdfs::directory_iterator(f.h.home() / "staging" / "larkspur")) {
      EXPECT_EQ(entry.path().filename().string().find(f.key(held)), std::string::npos) << entry.path();
    }
    for (const auto& entry : stdfs::directory_iterator(f.h.home() / "staging" / "larkspur" / "specs")) {
      EXPECT_EQ(entry.path().filename().string(), f.key(meanwhile));
    }
  }
}

// A source index that cannot be read (a write cut short) is set aside when a conversion records a
// source, and the new index lists that source alone. The other sources it listed are still staged,
// but no run can see them: none of their documents is removed, incremental or --full, and every run
// says so, naming the index and the copy set aside, until the index is restored.
TEST(IngestE2E, ASourceIndexThatCannotBeReadRemovesNothingOfTheSourcesItListed) {
  IngestHome h;
  const stdfs::path handbook = h.root() / "handbook";
  tovik::testing::write_file(handbook / "a.md", "# A\n\nThe ledger closes at midnight.\n");
  const std::vector<std::string> run_handbook = {"specs", "--path", handbook.string(), "--project", "larkspur"};
  ASSERT_EQ(h.ingest("specs", "specs").status, 0);
  ASSERT_EQ(h.run(run_handbook).status, 0);
  const std::set<std::string> both = stored_doc_ids(h, "001_dev_specs");
  ASSERT_EQ(both.size(), 8u);
  const stdfs::path index = h.home() / "staging" / "larkspur" / "specs.sources.json";
  const std::string whole = tovik::util::fs::read_file(index);
  tovik::util::fs::atomic_write(index, whole.substr(0, whole.size() / 2));

  const std::string unseen = "The staging source index " + index.string() +
                             " does not list 1 staged source(s) still under " +
                             (h.home() / "staging" / "larkspur" / "specs").string() + " (" +
                             tovik::preingest::source_key(h.sample() / "specs") +
                             "): this run removed none of their 7 document(s). It could not be read and was set aside "
                             "as " + index.string() + ".unreadable-";
  const std::string restore = "; to restore it, repair that copy (it names each source's folder) and move it back to " +
                              index.string() + ", or convert each of those sources again (tovik-ingest specs --project "
                              "larkspur --path <its folder>); if they are gone for good, remove their staged files "
                              "(tovik-convert --axis specs --project larkspur --prune-orphans) and the next run "
                              "removes their documents.";
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--full"}, {}}) {
    std::vector<std::string> args = run_handbook;
    args.insert(args.end(), mode.begin(), mode.end());
    const CliRun r = h.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(unseen)) << r.err;
    EXPECT_THAT(r.err, HasSubstr(restore));
    EXPECT_EQ(stored_doc_ids(h, "001_dev_specs"), both);
  }

  // Restored as the line says: the copy repaired and moved back. Every source is seen again.
  for (const auto& entry : stdfs::directory_iterator(index.parent_path())) {
    if (entry.path().filename().string().starts_with("specs.sources.json.unreadable-")) stdfs::remove(entry.path());
  }
  tovik::util::fs::atomic_write(index, whole);
  const CliRun r = h.run(run_handbook);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("does not list")));
  EXPECT_THAT(h.ingest("specs", "specs").err, HasSubstr("Specs up to date — 8 file(s), 0 changed."));
  EXPECT_EQ(stored_doc_ids(h, "001_dev_specs"), both);
}

// A run after a conversion that changed nothing takes the last run's word for the whole subtree;
// that word never outlives what it names. The staging tree and the manifest are changed behind
// its back, and every next run must see it.
TEST(IngestE2E, AnUnchangedConversionIsTakenOnTheLastRunsWordOnlyWhileItHolds) {
  IngestHome h;
  const stdfs::path manifest = h.store() / "md_manifest_001_dev_specs.json";
  const stdfs::path record = h.store() / "md_manifest_001_dev_specs.tree.json";
  ASSERT_EQ(h.ingest("specs", "specs").status, 0);
  ASSERT_TRUE(stdfs::exists(record));
  EXPECT_EQ(nlohmann::json::parse(tovik::util::fs::read_file(record)).at("files"), 7);
  const std::string up_to_date = "Specs up to date — 7 file(s), 0 changed.";
  EXPECT_THAT(h.ingest("specs", "specs").err, HasSubstr(up_to_date));

  // A file added by hand to the staged subtree and ingested from there: the converter's next run
  // removes it from the tree, and the ingest after it removes its document.
  const stdfs::path axis_root = h.home() / "staging" / "larkspur" / "specs";
  stdfs::path subtree;
  for (const auto& entry : stdfs::directory_iterator(axis_root)) subtree = entry.path();
  tovik::util::fs::atomic_write(subtree / "US-990-stray.md", "---\nid: US-990\n---\n# Stray\n\nAdded by hand.\n");
  CliRun r = h.run({"specs", "--path", subtree.string(), "--project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 1 changed, 0 removed (of 8 file(s))."));
  EXPECT_TRUE(stored_doc_ids(h, "001_dev_specs").count("US-990"));
  r = h.ingest("specs", "specs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 0 changed, 1 removed (of 7 file(s))."));
  EXPECT_FALSE(stored_doc_ids(h, "001_dev_specs").count("US-990"));
  EXPECT_THAT(h.ingest("specs", "specs").err, HasSubstr(up_to_date));

  // A manifest that is gone, or a record that is damaged, vouches for nothing.
  stdfs::remove(manifest);
  r = h.ingest("specs", "specs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 7 changed, 0 removed (of 7 file(s))."));
  tovik::util::fs::atomic_write(record, "{\"files\": ");
  r = h.ingest("specs", "specs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(up_to_date));
  EXPECT_EQ(nlohmann::json::parse(tovik::util::fs::read_file(record)).at("files"), 7);
}

// After a conversion, the ingest reads only the files the converter says it changed, and only when
// that change leads from the conversion it last ingested: a conversion run on its own in between
// breaks the chain, and the run then looks at the whole subtree.
TEST(IngestE2E, TheConvertersListOfChangesIsUsedOnlyFromTheConversionLastIngested) {
  IngestHome h;
  const stdfs::path stories = h.sample() / "specs/stories";
  const auto edit = [&](const std::string& name, const std::string& note) {
    tovik::util::fs::atomic_write(stories / name, tovik::util::fs::read_file(stories / name) + "\n" + note + "\n");
  };
  ASSERT_EQ(h.ingest("specs", "specs").status, 0);

  // One file edited, one removed and one added, in one conversion.
  edit("US-103-guest-checkout.md", "Guest orders expire after 90 days.");
  tovik::util::fs::atomic_write(stories / "US-103-copy.md", "---\nid: US-950\n---\n# Copy\n\nA new story.\n");
  const std::string gone_id = "US-101";
  std::string gone;
  for (const auto& entry : stdfs::directory_iterator(stories)) {
    if (entry.path().filename().string().starts_with(gone_id)) gone = entry.path().string();
  }
  ASSERT_FALSE(gone.empty());
  stdfs::remove(gone);
  CliRun r = h.ingest("specs", "specs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 2 changed, 1 removed (of 7 file(s))."));
  std::set<std::string> ids = stored_doc_ids(h, "001_dev_specs");
  EXPECT_TRUE(ids.count("US-950"));
  EXPECT_FALSE(ids.count(gone_id));
  // The tree the conversion replaced is gone with the run that read the new one.
  std::vector<std::string> axis_entries;
  for (const auto& entry : stdfs::directory_iterator(h.home() / "staging" / "larkspur" / "specs")) {
    axis_entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(axis_entries.size(), 1u) << ::testing::PrintToString(axis_entries);

  // Two conversions, the first run by hand: each file's change is ingested all the same.
  edit("US-103-guest-checkout.md", "Guests may save a cart.");
  const CliRun converted = h.run_program(tovik::testing::apps_dir() / "tovik-convert",
                                         {"--src", (h.sample() / "specs").string(), "--axis", "specs", "--project",
                                          "larkspur"});
  ASSERT_EQ(converted.status, 0) << converted.err;
  tovik::util::fs::atomic_write(stories / "US-103-copy.md", "---\nid: US-950\n---\n# Copy\n\nEdited.\n");
  r = h.ingest("specs", "specs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 2 changed, 0 removed (of 7 file(s))."));
  EXPECT_THAT(h.ingest("specs", "specs").err, HasSubstr("Specs up to date — 7 file(s), 0 changed."));

  // A list that names a file outside the subtree is not taken: the run looks at the subtree itself.
  tovik::util::fs::atomic_write(h.root() / "hostile.md", "---\nid: US-666\n---\n# Outside\n");
  edit("US-102-apply-discount-code.md", "Codes are case-blind.");
  ASSERT_EQ(h.run_program(tovik::testing::apps_dir() / "tovik-convert",
                          {"--src", (h.sample() / "specs").string(), "--axis", "specs", "--project", "larkspur"})
                .status,
            0);
  stdfs::path list;
  for (const auto& entry : stdfs::directory_iterator(h.home() / "staging" / "larkspur")) {
    if (entry.path().string().ends_with(".changes.json")) list = entry.path();
  }
  ASSERT_FALSE(list.empty());
  auto changes = nlohmann::json::parse(tovik::util::fs::read_file(list));
  changes["written"].push_back("../../../../../hostile.md");
  tovik::util::fs::atomic_write(list, changes.dump());
  r = h.ingest("specs", "specs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Incremental specs ingest: 1 changed, 0 removed (of 7 file(s))."));
  EXPECT_FALSE(stored_doc_ids(h, "001_dev_specs").count("US-666"));
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e
