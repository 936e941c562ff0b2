// A code run reads the folder it opened and checked, and nothing else: a folder or file exchanged
// for a link to another project's at the very moment the run reads (made at a fixed point through
// the reader's test seam, not by timing), another file system mounted inside the folder, and a
// renamed host neither hand another project's files over nor cost a project its own.

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ingest/code_pin_record.h"
#include "e2e/ingest/ingest_home.h"
#include "e2e/ingest/read_pause.h"
#include "support/corpus_files.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/env.h"
#include "tovik/util/folder_identity.h"
#include "tovik/util/fs.h"

namespace tovik::testing::ingest_e2e::code_reads {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tovik::testing::write_file;
using tovik::util::env::ScopedVar;

// pp's and dup's folders under <root>/code, pp's pinned and ingested.
struct Fixture {
  IngestHome h;
  stdfs::path root = h.root() / "code";
  ScopedVar roots{"TOVIK_INGEST_PATH_ROOTS", root.string()};

  // `direct`: the staged axes read their folders as they are, with no converter.
  explicit Fixture(bool direct = false) : h(direct) {
    write_file(root / "pp/main.py", "def serve():\n    return 'pp'\n");
    write_file(root / "pp/app/deep/secret.py", "API_KEY = 'pp-only'\n");
    write_file(root / "dup/own.py", "def own():\n    return 'dup'\n");
    write_file(root / "dup/zz.py", "def last():\n    return 'dup-last'\n");
    EXPECT_EQ(code("pp", root / "pp").status, 0);
  }
  CliRun code(const std::string& project, const stdfs::path& folder, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"code", "--project", project, "--path", folder.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return h.run(args);
  }
};

enum class Road { Command, Scheduler };
enum class Exchange { Folder, File };

// dup's folder, or one of its files, exchanged for a link to pp's as the run reads it, on the
// command's road and the scheduler's: dup serves none of pp's files, and a run that goes through
// serves its own.
TEST(CodeReadsE2E, WhatIsExchangedWhileTheRunReadsIsNotRead) {
  for (const Road road : {Road::Command, Road::Scheduler}) {
    for (const Exchange exchange : {Exchange::Folder, Exchange::File}) {
      const std::string name = std::string(road == Road::Command ? "command" : "scheduler") + "/" +
                               (exchange == Exchange::Folder ? "folder" : "file");
      Fixture f;
      if (road == Road::Command) {
        ASSERT_EQ(f.code("dup", f.root / "dup").status, 0) << name;
        write_file(f.root / "dup/zz.py", "def last():\n    return 'dup-changed'\n");
      } else {
        ASSERT_EQ(f.h.run({"link-code", "--project", "dup", "--path", (f.root / "dup").string()}).status, 0) << name;
      }
      const auto run = [&]() -> CliRun {
        if (road == Road::Command) return f.code("dup", f.root / "dup", {"--yes"});
        return f.h.run_program(kScheduler, {"--location", "local", "--once"});
      };
      const CliRun r = paused_at(f.h, "zz.py", run, [&] {
        if (exchange == Exchange::Folder) {
          stdfs::rename(f.root / "dup", f.root / "dup.old");
          stdfs::create_directory_symlink(f.root / "pp", f.root / "dup");
        } else {
          stdfs::rename(f.root / "dup/zz.py", f.root / "dup/zz.old");
          stdfs::create_symlink(f.root / "pp/app/deep/secret.py", f.root / "dup/zz.py");
        }
      });
      const std::string served = stored_text(f.h, "002_dev_code");
      EXPECT_THAT(served, Not(HasSubstr("pp-only"))) << name << "\n" << r.err;
      EXPECT_THAT(served, Not(HasSubstr("'pp'"))) << name << "\n" << r.err;
      EXPECT_THAT(served, HasSubstr("return 'dup'")) << name << "\n" << r.err;
      if (exchange == Exchange::Folder) {
        // The folder opened is the one read, to the end.
        EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
        EXPECT_THAT(served, HasSubstr(road == Road::Command ? "dup-changed" : "dup-last")) << name;
      } else {
        EXPECT_THAT(r.err, HasSubstr("skipping")) << name;
      }
    }
  }
}

// pp's pinned folder itself exchanged (renameat2(RENAME_EXCHANGE), no link) for a folder inside
// dup's as dup's run reads a file there: pp's files, moved into dup's folder for that moment only,
// are not served as dup's. Each read checks it opened the file the walk found, so the files of the
// exchanged folder are skipped and keep what they gave.
TEST(CodeReadsE2E, AnotherPinnedFolderExchangedInWhileTheRunReadsIsNotRead) {
  Fixture f;
  write_file(f.root / "dup/inner/main.py", "def inner():\n    return 'dup-inner'\n");
  write_file(f.root / "dup/inner/app/deep/secret.py", "API_KEY = 'dup-own'\n");
  ASSERT_EQ(f.code("dup", f.root / "dup").status, 0);
  write_file(f.root / "dup/inner/main.py", "def inner():\n    return 'dup-inner-changed'\n");
  write_file(f.root / "dup/inner/app/deep/secret.py", "API_KEY = 'dup-own-changed'\n");
  bool exchanged = false;
  const CliRun r = paused_at(
      f.h, "inner/app/deep/secret.py", [&] { return f.code("dup", f.root / "dup", {"--full", "--yes"}); },
      [&] {
        exchanged = ::renameat2(AT_FDCWD, (f.root / "dup/inner").c_str(), AT_FDCWD, (f.root / "pp").c_str(),
                                RENAME_EXCHANGE) == 0;
      });
  if (exchanged) {
    ::renameat2(AT_FDCWD, (f.root / "dup/inner").c_str(), AT_FDCWD, (f.root / "pp").c_str(), RENAME_EXCHANGE);
  }
  ASSERT_TRUE(exchanged);
  const std::string served = stored_text(f.h, "002_dev_code");
  EXPECT_THAT(served, Not(HasSubstr("pp-only"))) << r.err;
  EXPECT_THAT(served, Not(HasSubstr("'pp'"))) << r.err;
  EXPECT_THAT(served, HasSubstr("return 'dup'")) << r.err;
  // The files of the folder exchanged in are named as not read; what they gave before stays.
  EXPECT_THAT(r.err, HasSubstr("skipping secret.py: not read")) << r.err;
  EXPECT_THAT(served, HasSubstr("dup-own")) << r.err;
}

// pp's pinned folder exchanged (renameat2(RENAME_EXCHANGE), a real folder, no link) for a folder
// of dup's tree after dup's run checked its folder but before its walk goes down there (held at
// that point through the walk's seam): the walk finds it by the identity of the folder it opened,
// does not enter it and names it; nothing of pp's is stored, dup's own files are, and what that
// folder gave dup before stays. On the code run, incremental and full, and on specs read as they are.
TEST(CodeReadsE2E, AnotherPinnedFolderExchangedInBeforeTheWalkEntersIsNotEntered) {
  struct Case {
    const char* name;
    const char* axis;  // "code" or "specs"
    bool full;
  };
  const std::vector<Case> cases = {{"code, incremental", "code", false},
                                   {"code, --full", "code", true},
                                   {"specs read as they are, incremental", "specs", false}};
  for (const auto& c : cases) {
    const bool code = std::string(c.axis) == "code";
    Fixture f(/*direct=*/!code);
    const stdfs::path tree = code ? f.root / "dup" : f.root / "docs";
    if (code) {
      write_file(tree / "inner/main.py", "def inner():\n    return 'dup-inner'\n");
      write_file(tree / "inner/app/deep/secret.py", "API_KEY = 'dup-own'\n");
    } else {
      write_file(f.root / "pp/spec.md", "# PP\n\nThe pp-only plan.\n");
      write_file(tree / "inner/spec.md", "# Inner\n\nThe dup-own plan.\n");
      write_file(tree / "own.md", "# Own\n\nThe docs close.\n");
    }
    const auto run = [&] {
      std::vector<std::string> args = {c.axis, "--project", "dup", "--path", tree.string(), "--yes"};
      if (c.full) args.push_back("--full");
      return f.h.run(args);
    };
    ASSERT_EQ(run().status, 0) << c.name;
    // Changed, so that every road reads them again.
    if (code) {
      write_file(tree / "own.py", "def own():\n    return 'dup-changed'\n");
    } else {
      write_file(tree / "own.md", "# Own\n\nThe docs close, changed.\n");
    }
    bool exchanged = false;
    const CliRun r = paused_at(f.h, "inner", run, [&] {
      exchanged = ::renameat2(AT_FDCWD, (tree / "inner").c_str(), AT_FDCWD, (f.root / "pp").c_str(),
                              RENAME_EXCHANGE) == 0;
    });
    if (exchanged) {
      ::renameat2(AT_FDCWD, (tree / "inner").c_str(), AT_FDCWD, (f.root / "pp").c_str(), RENAME_EXCHANGE);
    }
    ASSERT_TRUE(exchanged) << c.name;
    const std::string served = stored_text(f.h, code ? "002_dev_code" : "002_dev_specs");
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_THAT(served, Not(HasSubstr("pp-only"))) << c.name << "\n" << r.err;
    EXPECT_THAT(served, Not(HasSubstr("'pp'"))) << c.name << "\n" << r.err;
    EXPECT_THAT(served, HasSubstr(code ? "dup-changed" : "The docs close, changed.")) << c.name << "\n" << r.err;
    EXPECT_THAT(served, HasSubstr("dup-own")) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr("inner (another project's pinned code folder, not entered)")) << c.name << "\n"
                                                                                                  << r.err;
    if (code) {
      EXPECT_THAT(r.err, HasSubstr("Skipped 1 folder(s) that are another project's pinned code folder, not "
                                   "entered: inner."))
          << c.name << "\n"
          << r.err;
    }
  }
}

// Specs read as they are (no converter) are read through the folder opened and checked, each file
// checked to be the one the walk found: a folder of it exchanged for pp's pinned folder, or the
// folder itself for a link to pp's, as the run reads, hands nothing of pp's over, on an incremental
// run and a full one.
TEST(CodeReadsE2E, SpecsReadAsTheyAreComeFromTheFolderOpened) {
  struct Case {
    const char* name;
    bool full;
    bool whole_folder;  // the folder itself, for a link; else a folder of it, for pp's
  };
  const std::vector<Case> cases = {{"incremental, a folder of it exchanged", false, false},
                                   {"full, a folder of it exchanged", true, false},
                                   {"incremental, the folder for a link", false, true},
                                   {"full, the folder for a link", true, true}};
  for (const auto& c : cases) {
    Fixture f(/*direct=*/true);
    const stdfs::path docs = f.root / "docs";
    write_file(f.root / "pp/spec.md", "# PP\n\nThe pp-only plan.\n");
    write_file(docs / "inner/spec.md", "# Inner\n\nThe docs plan.\n");
    write_file(docs / "zz.md", "# Last\n\nThe docs close.\n");
    const auto specs = [&] {
      std::vector<std::string> args = {"specs", "--project", "dup", "--path", docs.string(), "--yes"};
      if (c.full) args.push_back("--full");
      return f.h.run(args);
    };
    ASSERT_EQ(specs().status, 0) << c.name;
    write_file(docs / "inner/spec.md", "# Inner\n\nThe docs plan, changed.\n");
    bool exchanged = false;
    const CliRun r = paused_at(f.h, "inner/spec.md", specs, [&] {
      if (c.whole_folder) {
        stdfs::rename(docs, f.root / "docs.old");
        stdfs::create_directory_symlink(f.root / "pp", docs);
        return;
      }
      exchanged = ::renameat2(AT_FDCWD, (docs / "inner").c_str(), AT_FDCWD, (f.root / "pp").c_str(),
                              RENAME_EXCHANGE) == 0;
    });
    if (exchanged) {
      ::renameat2(AT_FDCWD, (docs / "inner").c_str(), AT_FDCWD, (f.root / "pp").c_str(), RENAME_EXCHANGE);
    }
    const std::string served = stored_text(f.h, "002_dev_specs");
    EXPECT_THAT(served, Not(HasSubstr("pp-only"))) << c.name << "\n" << r.err;
    EXPECT_THAT(served, HasSubstr("The docs close.")) << c.name << "\n" << r.err;
    if (c.whole_folder) {
      // The folder opened is the one read, to the end.
      EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
      EXPECT_THAT(served, HasSubstr("The docs plan, changed.")) << c.name;
    } else {
      EXPECT_TRUE(exchanged) << c.name;
      EXPECT_THAT(r.err, HasSubstr("skipping spec.md: not read")) << c.name << "\n" << r.err;
      EXPECT_THAT(served, HasSubstr("The docs plan.")) << c.name;
    }
  }
}

// Specs staged by the converter come from the folder the run opened and checked, and no walk of the
// conversion enters another project's pinned code folder: dup's folder exchanged for a link to pp's
// pinned folder just before the converter opens it by its name, or pp's folder exchanged in for a
// folder of dup's before the conversion walks there (both held at that point through the read
// seam), and the converter run by hand on pp's folder, stage and serve nothing of pp's.
TEST(CodeReadsE2E, ASpecsConversionReadsOnlyTheFolderChecked) {
  enum class Change { FolderForALink, PinnedFolderExchangedIn, ConvertedByHand };
  struct Case {
    const char* name;
    Change change;
  };
  const std::vector<Case> cases = {
      {"the folder for a link to pp's, before the converter opens it", Change::FolderForALink},
      {"pp's folder exchanged in, before the conversion walks there", Change::PinnedFolderExchangedIn},
      {"tovik-convert run by hand on pp's folder", Change::ConvertedByHand}};
  for (const auto& c : cases) {
    Fixture f;
    const stdfs::path docs = f.root / "docs";
    write_file(f.root / "pp/spec.md", "# PP\n\nThe pp-only plan.\n");
    write_file(docs / "inner/spec.md", "# Inner\n\nThe dup-own plan.\n");
    write_file(docs / "own.md", "# Own\n\nThe docs close.\n");
    const auto specs = [&] { return f.h.run({"specs", "--project", "dup", "--path", docs.string(), "--yes"}); };
    ASSERT_EQ(specs().status, 0) << c.name;
    CliRun r{};
    bool exchanged = false;
    switch (c.change) {
      case Change::FolderForALink: {
        // A folder converted for the first time: no staged source of it is there to overlap.
        const stdfs::path notes = f.root / "notes";
        write_file(notes / "note.md", "# Note\n\nThe notes plan.\n");
        r = paused_at(
            f.h, ".", [&] { return f.h.run({"specs", "--project", "dup", "--path", notes.string(), "--yes"}); },
            [&] {
              stdfs::rename(notes, f.root / "notes.old");
              stdfs::create_directory_symlink(f.root / "pp", notes);
            });
        EXPECT_NE(r.status, 0) << c.name << "\n" << r.err;
        break;
      }
      case Change::PinnedFolderExchangedIn:
        write_file(docs / "own.md", "# Own\n\nThe docs close, changed.\n");
        r = paused_at(f.h, "inner", specs, [&] {
          exchanged = ::renameat2(AT_FDCWD, (docs / "inner").c_str(), AT_FDCWD, (f.root / "pp").c_str(),
                                  RENAME_EXCHANGE) == 0;
        });
        if (exchanged) {
          ::renameat2(AT_FDCWD, (docs / "inner").c_str(), AT_FDCWD, (f.root / "pp").c_str(), RENAME_EXCHANGE);
        }
        EXPECT_TRUE(exchanged) << c.name;
        EXPECT_THAT(r.out + r.err, HasSubstr("inner: another project's pinned code folder")) << c.name << "\n"
                                                                                              << r.out << r.err;
        EXPECT_THAT(stored_text(f.h, "002_dev_specs"), HasSubstr("The docs close, changed.")) << c.name;
        break;
      case Change::ConvertedByHand:
        r = f.h.run_program(kConvert, {"--src", (f.root / "pp").string(), "--axis", "specs", "--project", "dup"});
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr("it is the pinned code folder of project 'pp'")) << c.name << "\n" << r.err;
        r = specs();
        break;
    }
    std::string staged;
    for (const auto& entry : stdfs::recursive_directory_iterator(f.h.home() / "staging")) {
      if (entry.is_regular_file()) staged += tovik::util::fs::read_file(entry.path());
    }
    EXPECT_THAT(staged, Not(HasSubstr("pp-only"))) << c.name << "\n" << r.out << r.err;
    const std::string served = stored_text(f.h, "002_dev_specs");
    EXPECT_THAT(served, Not(HasSubstr("pp-only"))) << c.name << "\n" << r.out << r.err;
    EXPECT_THAT(served, HasSubstr("The dup-own plan.")) << c.name << "\n" << r.out << r.err;
  }
}

// Another file system mounted inside dup's folder (a volume of its own, or a folder bound there) is
// not entered, and the run says so; pp's checkout bound there, with pp's pin known by its path
// alone (restored from another machine), is found by every name the mount table gives it.
TEST(CodeReadsE2E, AFileSystemMountedInsideTheFolderIsNotRead) {
  struct Case {
    const char* name;
    const char* mount;  // shell, with the folder to mount on as "$1" and the code root as "$2"
    bool pp_by_path;    // pp's pin restored from another machine: its path alone tells its folder
  };
  const std::vector<Case> cases = {
      {"its own volume", "mount -t tmpfs volume \"$1\" && printf \"TOKEN = 'pp-only'\\n\" > \"$1/leak.py\"", false},
      {"a folder of no project's bound there", "mount --bind \"$2/free\" \"$1\"", false},
      {"pp's folder bound there", "mount --bind \"$2/pp\" \"$1\"", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (const auto why = no_mount_namespace(f.h)) GTEST_SKIP() << *why;
    stdfs::create_directories(f.root / "dup/mnt");
    write_file(f.root / "free/leak.py", "TOKEN = 'pp-only'\n");
    if (c.pp_by_path) {
      edit_pin(f.h, "pp", [](nlohmann::json& pin) {
        const std::string identity = pin["identity"].get<std::string>();
        pin["identity"] = "fsfeedfacefeedface" + identity.substr(identity.find(':'));
      });
    }
    const CliRun r = f.h.run_program(
        kUnshare, {"-rm", "sh", "-c", std::string(c.mount) + " && shift 2 && exec \"$@\"", "sh",
                   (f.root / "dup/mnt").string(), f.root.string(), kIngest.string(), "code", "--project", "dup",
                   "--path", (f.root / "dup").string()});
    if (c.pp_by_path) {
      EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
      EXPECT_THAT(r.err, HasSubstr("it holds the pinned code folder of project 'pp' (" + (f.root / "pp").string() +
                                   ", mounted at " + (f.root / "dup/mnt").string() + ")"))
          << c.name;
    } else {
      EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
      EXPECT_THAT(r.err, HasSubstr("Skipped 1 folder(s) on which another file system is mounted, not entered: mnt"))
          << c.name << "\n" << r.err;
      EXPECT_EQ(stored_doc_ids(f.h, "002_dev_code"), (std::set<std::string>{"own.py", "zz.py"})) << c.name;
    }
    EXPECT_THAT(stored_text(f.h, "002_dev_code"), Not(HasSubstr("pp-only"))) << c.name;
  }
}

// `argv` started under another host name, as a renamed machine or a container restarted under a
// new name runs it.
CliRun under_host(const IngestHome& h, const std::string& host, const std::vector<std::string>& argv) {
  std::vector<std::string> args = {"-ru", "sh", "-c", "hostname \"$1\" && shift && exec \"$@\"", "sh", host};
  args.insert(args.end(), argv.begin(), argv.end());
  return h.run_program(kUnshare, args);
}

// A renamed host keeps every identity: pp's folder moved into dup's is still pp's, so dup's run
// is refused and serves nothing of it, and dup's own run goes on with no pin made anew. A pin of
// the older form (a device number, a host name) is still read: on its own host and device it is
// kept under the file system's id; of a device not here, the folder at its path is taken, after
// the checks against the other pins.
TEST(CodeReadsE2E, IdentitiesOutliveAHostRenameAndOlderPinsAreRead) {
  Fixture f;
  if (const auto why = no_mount_namespace(f.h)) GTEST_SKIP() << *why;
  ASSERT_EQ(f.code("dup", f.root / "dup").status, 0);
  const std::vector<std::string> dup_run = {kIngest.string(), "code", "--project", "dup", "--path",
                                            (f.root / "dup").string()};
  CliRun r = under_host(f.h, "renamed-host", dup_run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("pinned anew")));

  stdfs::rename(f.root / "pp", f.root / "dup/pp");
  r = under_host(f.h, "renamed-host", dup_run);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("it holds the pinned code folder of project 'pp'"));
  EXPECT_THAT(stored_text(f.h, "002_dev_code"), Not(HasSubstr("pp-only")));
  stdfs::rename(f.root / "dup/pp", f.root / "pp");
  r = under_host(f.h, "renamed-host", dup_run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("pinned anew")));

  // The older form, made here: kept, and keyed by the file system's id from now on.
  struct ::stat info {};
  ASSERT_EQ(::stat((f.root / "pp").c_str(), &info), 0);
  const std::string older = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":-:-";
  edit_pin(f.h, "pp", [&](nlohmann::json& pin) { pin["identity"] = older; });
  r = f.code("pp", f.root / "pp");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("pinned anew")));
  EXPECT_THAT(pin_of(f.h, "pp")["identity"].get<std::string>(), ::testing::StartsWith("fs"));
  // Of a device not here: the folder at its path is taken, but never one another pin holds.
  edit_pin(f.h, "pp", [&](nlohmann::json& pin) {
    pin["identity"] = "4294967295:" + std::to_string(info.st_ino) + ":-:-";
    pin["folder"] = (f.root / "dup").string();
  });
  r = f.code("pp", f.root / "dup");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("it is the pinned code folder of project 'dup'"));
  edit_pin(f.h, "pp", [&](nlohmann::json& pin) { pin["folder"] = (f.root / "pp").string(); });
  r = f.code("pp", f.root / "pp");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("pinned anew"));
  EXPECT_TRUE(tovik::util::fs::FolderIdentity::parse(pin_of(f.h, "pp")["identity"])->same_folder(
      *tovik::util::fs::folder_identity(f.root / "pp")));
}

// A path with ".." after a link is reported as the folder it leads to, not as the pinned folder
// changed.
TEST(CodeReadsE2E, APathWithDotDotAfterALinkIsReportedAsItsRealPath) {
  Fixture f;
  stdfs::create_directories(f.root / "elsewhere/inner");
  stdfs::create_directory_symlink(f.root / "elsewhere/inner", f.root / "pp/link");
  // <pp>/link/.. is <root>/elsewhere, not <pp>.
  const CliRun r = f.code("pp", f.root / "pp/link/..");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Refusing to read " + (f.root / "elsewhere").string() + " as the code of project 'pp'"));
  EXPECT_THAT(r.err, Not(HasSubstr("has changed")));
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e::code_reads
