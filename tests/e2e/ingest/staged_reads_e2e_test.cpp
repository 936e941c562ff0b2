// A conversion reads the source folder it opened and checked, and nothing else: the folder, or a
// file of it, exchanged for a link to a private folder's at the very moment the conversion reads
// (made at a fixed point through the reader's test seam, not by timing) hands nothing of the
// private folder over, on tovik-convert's road and tovik-ingest's.

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "e2e/ingest/ingest_home.h"
#include "e2e/ingest/mount_namespace.h"
#include "e2e/ingest/read_pause.h"
#include "support/corpus_files.h"
#include "tovik/preingest/source_index.h"
#include "tovik/util/folder_identity.h"
#include "tovik/util/fs.h"

namespace tovik::testing::ingest_e2e::staged_reads {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tovik::testing::write_file;

// Every staged file of the project, joined.
std::string staged_text(const IngestHome& h) {
  std::string all;
  const stdfs::path project = h.home() / "staging" / "larkspur";
  std::error_code ec;
  if (!stdfs::is_directory(project, ec)) return all;
  for (const auto& entry : stdfs::recursive_directory_iterator(project)) {
    if (entry.is_regular_file() && entry.path().extension() == ".md") all += util::fs::read_file(entry.path()) + "\n";
  }
  return all;
}

enum class Road { Convert, Ingest };
enum class Exchange { Folder, File };

TEST(StagedReadsE2E, WhatIsExchangedWhileAConversionReadsIsNotRead) {
  for (const Road road : {Road::Convert, Road::Ingest}) {
    for (const Exchange exchange : {Exchange::Folder, Exchange::File}) {
      const std::string name = std::string(road == Road::Convert ? "tovik-convert" : "tovik-ingest specs") + "/" +
                               (exchange == Exchange::Folder ? "folder" : "file");
      SCOPED_TRACE(name);
      IngestHome h;
      const stdfs::path handbook = h.root() / "docs" / "handbook";
      const stdfs::path private_folder = h.root() / "docs" / "private";
      write_file(handbook / "a.md", "# Alpha\n\nThe ledger closes at midnight.\n");
      write_file(handbook / "zz.md", "# Last\n\nRefunds wait for the audit.\n");
      write_file(private_folder / "zz.md", "# Private\n\nThe vault code is private-only.\n");
      const auto run = [&]() -> CliRun {
        if (road == Road::Convert) {
          return h.run_program(kConvert, {"--src", handbook.string(), "--axis", "specs", "--project", "larkspur"});
        }
        return h.run({"specs", "--path", handbook.string(), "--project", "larkspur"});
      };
      // Registered first, so that what the run stages stays to be looked at even where the
      // registration is refused.
      const CliRun first = run();
      ASSERT_TRUE(first.status == 0 || first.status == 1) << first.out << first.err;
      write_file(handbook / "zz.md", "# Last\n\nRefunds wait for the second audit.\n");
      const CliRun r = paused_at(h, "zz.md", run, [&] {
        if (exchange == Exchange::Folder) {
          stdfs::rename(handbook, h.root() / "docs" / "handbook.old");
          stdfs::create_directory_symlink(private_folder, handbook);
        } else {
          stdfs::rename(handbook / "zz.md", handbook / "zz.old");
          stdfs::create_symlink(private_folder / "zz.md", handbook / "zz.md");
        }
      });
      const std::string said = r.out + r.err;
      const std::string staged = staged_text(h);
      EXPECT_THAT(staged, Not(HasSubstr("private-only"))) << said;
      EXPECT_THAT(staged, HasSubstr("The ledger closes at midnight.")) << said;
      EXPECT_THAT(stored_text(h, "001_dev_specs"), Not(HasSubstr("private-only"))) << said;
      if (exchange == Exchange::Folder) {
        // The folder opened is read whole; its path, which leads elsewhere now, is not registered
        // as the source converted.
        EXPECT_THAT(staged, HasSubstr("Refunds wait for the second audit.")) << said;
        EXPECT_NE(r.status, 0) << said;
        EXPECT_THAT(said, HasSubstr("changed while it was being converted; nothing was registered")) << said;
      } else if (road == Road::Convert) {
        EXPECT_THAT(r.out, HasSubstr("zz.md: read error: it leads out of the source folder now")) << said;
      }
    }
  }
}

// A link inside the source folder to a file inside it is read through the folder held open; one
// that leads out of it is named and not read.
TEST(StagedReadsE2E, ALinkIsReadOnlyToAFileInsideTheSourceFolder) {
  IngestHome h;
  const stdfs::path handbook = h.root() / "docs" / "handbook";
  write_file(handbook / "notes" / "a.md", "# Alpha\n\nThe ledger closes at midnight.\n");
  write_file(h.root() / "docs" / "private.md", "# Private\n\nThe vault code is private-only.\n");
  stdfs::create_symlink("notes/a.md", handbook / "inside.md");
  stdfs::create_symlink(handbook / "notes" / "a.md", handbook / "absolute.md");
  stdfs::create_symlink("../private.md", handbook / "outside.md");
  const CliRun r =
      h.run_program(kConvert, {"--src", handbook.string(), "--axis", "specs", "--project", "larkspur"});
  const std::string said = r.out + r.err;
  EXPECT_THAT(staged_text(h), Not(HasSubstr("private-only"))) << said;
  const stdfs::path staged = h.home() / "staging" / "larkspur" / "specs" / tovik::preingest::source_key(handbook);
  for (const char* file : {"inside.md", "absolute.md", "notes/a.md"}) {
    EXPECT_TRUE(stdfs::exists(staged / file)) << file << "\n" << said;
  }
  EXPECT_FALSE(stdfs::exists(staged / "outside.md")) << said;
  EXPECT_THAT(said, HasSubstr("link to a file outside the source folder")) << said;
}

// A folder of the source mounted inside it again (a bind mount of one of its folders into another)
// is staged where it lies, once: its files are stored once, and the conversion says why it passed
// the mount over. A folder mounted from outside the source is still staged.
TEST(StagedReadsE2E, AFolderOfTheSourceMountedInsideItAgainIsStagedOnce) {
  IngestHome h;
  if (const auto why = no_mount_namespace(h)) GTEST_SKIP() << *why;
  const stdfs::path source = h.root() / "docs" / "t";
  write_file(source / "a" / "a.md", "# Alpha\n\nThe ledger closes at midnight.\n");
  write_file(source / "a" / "b" / "b.md", "# Beta\n\nRefunds wait for the audit.\n");
  write_file(h.root() / "docs" / "outside" / "o.md", "# Outside\n\nMounted from outside.\n");
  stdfs::create_directories(source / "c" / "m2");
  stdfs::create_directories(source / "c" / "m3");
  const Mounts mounts = {{"docs/t/a/b", "docs/t/c/m2"}, {"docs/outside", "docs/t/c/m3"}};
  const CliRun converted = run_with_mounts(
      h, mounts, kConvert, {"--src", source.string(), "--axis", "specs", "--project", "larkspur"});
  ASSERT_EQ(converted.status, 0) << converted.out << converted.err;
  EXPECT_THAT(converted.out, HasSubstr("  - m2 — a folder of this source folder mounted here again")) << converted.out;
  const CliRun r = run_with_mounts(h, mounts, kIngest, {"specs", "--path", source.string(), "--project", "larkspur"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string key = tovik::preingest::source_key(source);
  EXPECT_EQ(stored_doc_ids(h, "001_dev_specs"),
            (std::set<std::string>{key + "/a/a.md", key + "/a/b/b.md", key + "/c/m3/o.md"}));
}

// The server's ingest_path reads the folder it opened beneath its allowed roots and checked, never
// one its path leads to later: the folder, or a folder on its path, exchanged for a link to a folder
// outside the roots once the tool checked it and before its run opens it (held at that point
// through the read seam) stages and serves nothing of that folder, and the run says why.
TEST(StagedReadsE2E, IngestPathReadsOnlyTheFolderItChecked) {
  struct Case {
    const char* name;
    const char* axis;
    const char* file;  // a file the axis reads
    bool component;    // a folder on the path, exchanged (renameat2); else the folder itself, moved for a link
  };
  const Case cases[] = {{"specs, the folder moved aside for a link", "specs", "zz.md", false},
                        {"bugs, a folder on its path exchanged for a link", "bugs", "BUG-9.json", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IngestHome h;
    const stdfs::path roots = h.root() / "docs";
    const tovik::util::env::ScopedVar allowed("TOVIK_INGEST_PATH_ROOTS", roots.string());
    const stdfs::path team = roots / "team";
    const stdfs::path handbook = team / "handbook";
    const stdfs::path outside = h.root() / "outside";
    const auto content = [&](const std::string& words) {
      if (std::string(c.axis) == "specs") return "# Note\n\n" + words + "\n";
      return R"({"id": "BUG-9", "title": "Refunds", "symptom": ")" + words +
             R"(", "root_cause": "A race.", "fix_summary": "A lock.", "status": "resolved"})";
    };
    write_file(handbook / c.file, content("The ledger closes at midnight."));
    write_file(outside / "handbook" / c.file, content("The vault code is outside-only."));
    const std::vector<ToolCall> calls = {{"ingest_path", {{"path", handbook.string()}, {"axis", c.axis}}}};
    util::process::RunResult session;
    paused_at(
        h, ".",
        [&] {
          session = serve_session(h, "larkspur", calls);
          return CliRun{session.status, session.out, session.err};
        },
        [&] {
          if (c.component) {
            stdfs::create_directory_symlink(outside, roots / "elsewhere");
            ASSERT_EQ(::renameat2(AT_FDCWD, team.c_str(), AT_FDCWD, (roots / "elsewhere").c_str(), RENAME_EXCHANGE), 0);
          } else {
            stdfs::rename(handbook, team / "handbook.old");
            stdfs::create_directory_symlink(outside / "handbook", handbook);
          }
        });
    const auto replies = stdio_session_results(session.out, 1);
    const std::string said = replies.front().dump();
    std::string staged;
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(h.home() / "staging", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) staged += util::fs::read_file(it->path());
    }
    const std::string collection = std::string("001_dev_") + (std::string(c.axis) == "specs" ? "specs" : "bug_memory");
    EXPECT_THAT(staged, Not(HasSubstr("outside-only"))) << said;
    EXPECT_THAT(stored_text(h, collection), Not(HasSubstr("outside-only"))) << said;
    EXPECT_EQ(replies.front().value("ok", true), false) << said;
    EXPECT_THAT(replies.front().value("log_tail", ""), HasSubstr("is not the folder ingest_path checked")) << said;
  }
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e::staged_reads

namespace tovik::testing::ingest_e2e::staged_reads {
namespace {

// Every other way the folder ingest_path checked, or a file of it, may be swapped before its run
// reads it: held at a fixed point through the read seam (the tool once it checked its folder, ".";
// the run just before it reads a file), the swap stages and serves nothing from outside the roots,
// and where the folder itself is another one the run refuses it in one line. The allowed root is
// given as a link, which the tool resolves once.
TEST(StagedReadsE2E, IngestPathReadsNothingSwappedInAfterItsCheck) {
  struct Paths {
    stdfs::path shelf, roots, team, handbook, outside;  // shelf: a link to the roots, the root as allowed
  };
  // The folder moved aside and a link to the folder outside put at its path.
  const auto moved_aside_for_a_link = [](const Paths& p) {
    stdfs::rename(p.handbook, p.team / "handbook.old");
    stdfs::create_directory_symlink(p.outside / "handbook", p.handbook);
  };
  struct Case {
    const char* name;
    const char* pause;     // where the run is held for the swap
    const char* written;   // the path as the caller writes it, relative to the shelf
    bool refused;          // the run ends saying the folder is not the one checked
    std::function<void(const Paths&)> swap;
  };
  const Case cases[] = {
      {"another folder moved onto the path (no link)", ".", "team/handbook", true,
       [](const Paths& p) {
         stdfs::rename(p.handbook, p.team / "handbook.old");
         stdfs::rename(p.outside / "handbook", p.handbook);
       }},
      {"the folder made again at its path", ".", "team/handbook", true,
       [](const Paths& p) {
         stdfs::rename(p.handbook, p.team / "handbook.old");
         stdfs::create_directories(p.handbook);
         write_file(p.handbook / "zz.md", "# Again\n\nMade again.\n");
       }},
      {"a path written with //, /./ and a trailing /., then a link", ".", "team//./handbook/.", true,
       moved_aside_for_a_link},
      {"a path through .., then a link", ".", "team/../team/handbook", true,
       moved_aside_for_a_link},
      {"the allowed root's link turned to a folder outside", ".", "team/handbook", false,
       [](const Paths& p) {
         write_file(p.outside / "team" / "handbook" / "zz.md", "# Vault\n\nThe vault code is outside-only.\n");
         stdfs::remove(p.shelf);
         stdfs::create_directory_symlink(p.outside, p.shelf);
       }},
      {"a file exchanged for a link to an outside file as it is read", "zz.md", "team/handbook", false,
       [](const Paths& p) {
         stdfs::rename(p.handbook / "zz.md", p.handbook / "zz.old");
         stdfs::create_symlink(p.outside / "handbook" / "zz.md", p.handbook / "zz.md");
       }},
      {"a file replaced at once by a link to an outside file (renamed over it)", "zz.md", "team/handbook", false,
       [](const Paths& p) {
         stdfs::create_symlink(p.outside / "handbook" / "zz.md", p.team / "lead");
         stdfs::rename(p.team / "lead", p.handbook / "zz.md");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IngestHome h;
    Paths p;
    p.roots = h.root() / "docs";
    p.team = p.roots / "team";
    p.handbook = p.team / "handbook";
    p.outside = h.root() / "outside";
    p.shelf = h.root() / "shelf";
    stdfs::create_directories(p.roots);
    stdfs::create_directory_symlink(p.roots, p.shelf);
    const tovik::util::env::ScopedVar allowed("TOVIK_INGEST_PATH_ROOTS", p.shelf.string());
    write_file(p.handbook / "a.md", "# Alpha\n\nThe ledger closes at midnight.\n");
    write_file(p.handbook / "zz.md", "# Last\n\nRefunds wait for the audit.\n");
    write_file(p.outside / "handbook" / "zz.md", "# Vault\n\nThe vault code is outside-only.\n");
    // A link placed inside the folder beforehand, to a file outside the roots.
    stdfs::create_symlink(p.outside / "handbook" / "zz.md", p.handbook / "placed.md");
    const std::vector<ToolCall> calls = {
        {"ingest_path", {{"path", p.shelf.string() + "/" + c.written}, {"axis", "specs"}}}};
    util::process::RunResult session;
    paused_at(
        h, c.pause,
        [&] {
          session = serve_session(h, "larkspur", calls);
          return CliRun{session.status, session.out, session.err};
        },
        [&] { c.swap(p); });
    const auto replies = stdio_session_results(session.out, 1);
    const std::string said = replies.front().dump() + "\n" + session.err;
    std::string staged;
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(h.home() / "staging", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) staged += util::fs::read_file(it->path());
    }
    EXPECT_THAT(staged, Not(HasSubstr("outside-only"))) << said;
    EXPECT_THAT(stored_text(h, "001_dev_specs"), Not(HasSubstr("outside-only"))) << said;
    if (c.refused) {
      EXPECT_EQ(replies.front().value("ok", true), false) << said;
      EXPECT_THAT(replies.front().value("log_tail", ""), HasSubstr("is not the folder ingest_path checked")) << said;
    }
  }
}

// The identity ingest_path hands its run only narrows what the run reads: a run at the command
// line with an identity that is not its folder's (garbage, or another folder's) reads nothing;
// with its own folder's it runs as without one.
TEST(StagedReadsE2E, AHandedFolderIdentityOnlyNarrowsTheRun) {
  IngestHome h;
  const stdfs::path handbook = h.root() / "docs" / "handbook";
  const stdfs::path other = h.root() / "docs" / "other";
  write_file(handbook / "a.md", "# Alpha\n\nThe ledger closes at midnight.\n");
  write_file(other / "b.md", "# Beta\n\nThe vault code is other-only.\n");
  const auto identity_of = [](const stdfs::path& folder) { return util::fs::folder_identity(folder)->text(); };
  struct Case {
    const char* name;
    std::string identity;
    bool reads;
  };
  const Case cases[] = {{"garbage", "not-an-identity", false},
                        {"another folder's", identity_of(other), false},
                        {"its own folder's", identity_of(handbook), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tovik::util::env::ScopedVar handed("TOVIK_INGEST_SOURCE_IDENTITY", c.identity);
    const CliRun r = h.run({"specs", "--path", handbook.string(), "--project", "larkspur"});
    const std::string said = r.out + r.err;
    EXPECT_THAT(stored_text(h, "001_dev_specs"), Not(HasSubstr("other-only"))) << said;
    if (c.reads) {
      EXPECT_EQ(r.status, 0) << said;
      EXPECT_THAT(stored_text(h, "001_dev_specs"), HasSubstr("ledger")) << said;
    } else {
      EXPECT_EQ(r.status, 1) << said;
      EXPECT_THAT(said, HasSubstr("is not the folder ingest_path checked")) << said;
    }
  }
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e::staged_reads
