// Restores against the storage emulator: into an empty home, past a tampered
// zone, one that fails half-way, and whole mode into folders it cannot replace.

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "snapshot/snapshot_homes.h"
#include "support/temp_dir.h"
#include "tovik/snapshot/gzip.h"
#include "tovik/snapshot/snapshot.h"
#include "tovik/snapshot/vector_payload.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"
#include "tovik/vecdb/database.h"

namespace stdfs = std::filesystem;

namespace tovik::snapshot {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ConfigEnv;
using util::log::LogCapture;

TEST(SnapshotEmulator, RestoreIntoAnEmptyHomeAnswersTheSameQueries) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"sign in", "password reset", "audit log"});
  home.put_rows("001_prd_code", {"def login(): pass"});
  home.put_graph("graph bytes");
  EXPECT_TRUE(backup());
  // Taken before the second ConfigEnv makes load_settings() name another folder, so the replica is
  // compared with the store that was backed up.
  const auto before = StoreHome::answers(home.persist(), "001_prd_specs");
  const std::string registry = util::fs::read_file(home.persist() / "projects.json");

  // Another replica: a new, empty home on the same container.
  ConfigEnv replica;
  // Project and environment must equal the first home's, as the zones lie below acme/prd/ in the
  // container. The store folder is left to the settings.
  replica.set("TOVIK_PROJECT", "acme");
  replica.set("TOVIK_ENVIRONMENT", "prd");
  replica.set("TOVIK_SNAPSHOT_ENABLED", "1");
  replica.set("TOVIK_SNAPSHOT_CONNECTION_STRING", home.azurite.connection_string());
  const stdfs::path persist = config::load_settings().persist_dir;
  // Were a store already here, the checks below could pass without the restore having written it.
  ASSERT_FALSE(stdfs::exists(persist));
  EXPECT_TRUE(restore());
  EXPECT_EQ(util::fs::read_file(persist / "projects.json"), registry);
  EXPECT_EQ(util::fs::read_file(persist / "graph" / "001" / "graph.db"), "graph bytes");
  EXPECT_EQ(StoreHome::answers(persist, "001_prd_specs"), before);
  // Guards the comparison above: two empty answers would be equal as well.
  EXPECT_EQ(before.size(), 6u);
}

TEST(SnapshotEmulator, TamperedZoneIsSkippedAndTheOthersRestored) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"spec"});
  home.put_rows("001_prd_bug_memory", {"bug"});
  EXPECT_TRUE(backup());
  // A payload of no rows is well formed, so only its difference from what the manifest records
  // gives it away. Taken in, it would empty the zone.
  home.put_blob("acme/prd/zones/specs/current.jsonl.gz", encode_vector_payload({}));
  // Added after the backup, so this row survives only if neither the tampered nor the published
  // version replaces the local zone.
  home.put_rows("001_prd_specs", {"spec", "local only"});
  LogCapture log(util::log::Level::Info);
  // One restored zone is enough for true: bugs succeeds, while specs is skipped and nonsense fails
  // without stopping the others.
  EXPECT_TRUE(restore({.zones = {"specs", "bugs", "nonsense"}}));
  EXPECT_THAT(log.messages(), Contains("snapshot: integrity mismatch for zone specs \u2014 skipping."));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: restored zone bugs")));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("restore of zone nonsense failed: unknown snapshot zone")));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("local only", "spec"));
}

TEST(SnapshotEmulator, ARestoreThatFailsHalfWayLeavesTheZoneAsItWas) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.register_project();
  home.put_rows("001_prd_specs", {"old one", "old two"});
  // Opened before both restores and kept through them: it must still count 2 rows after the failed
  // one and 1 after the good one, so a replacement has to reach stores that are already open.
  stores::LanceStore reader(home.persist(), "001_prd_specs", stores::open_only);
  // 3000 good rows, then one that is not: found only after the first rows were written.
  std::string lines;
  for (int i = 0; i < 3000; ++i) {
    lines += "{\"id\": \"N" + std::to_string(i) + "::chunk-0000\", \"e\": [1, 0, 0], \"d\": \"new\", \"m\": {\"doc_id\": \"N" +
             std::to_string(i) + "\"}}\n";
  }
  GzipWriter gzip;
  // The row lacks its closing brace but the gzip stream around it is complete, so the failure
  // comes from parsing the row and not from unpacking.
  gzip.write(lines + "{\"id\": \"broken\"\n");
  home.publish_raw("specs", gzip.finish());
  LogCapture log(util::log::Level::Info);
  // The only zone asked for failed, so nothing was restored and the result is false.
  EXPECT_FALSE(restore({.zones = {"specs"}}));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("snapshot: restore of zone specs failed: vector payload line 3001")));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("old one", "old two"));
  EXPECT_EQ(reader.count_rows(), 2);
  // The exact list also shows that the failed restore left no half-filled table beside the real
  // one.
  EXPECT_EQ(vecdb::Database::connect(home.persist()).table_names(),
            (std::vector<std::string>{"001_prd_specs_chunks"}));

  // What a killed restore leaves goes with the next one, which replaces the rows in one step.
  vecdb::Database::connect(home.persist()).create_table("001_prd_specs_chunks-restore", 3);
  home.publish_raw("specs", encode_vector_payload({{"N::chunk-0000"}, {{0.0f, 1.0f, 0.0f}}, {"new"},
                                                   {core::Metadata{{"doc_id", "N"}}}}));
  EXPECT_TRUE(restore({.zones = {"specs"}}));
  EXPECT_THAT(home.texts("001_prd_specs"), ElementsAre("new"));
  EXPECT_EQ(reader.count_rows(), 1);
  EXPECT_EQ(vecdb::Database::connect(home.persist()).table_names(),
            (std::vector<std::string>{"001_prd_specs_chunks"}));
}

// Runs `body` in a child process; its failures come back as the child's exit status.
int in_child(const std::function<void()>& body) {
  // Changes of user, mounts, working directory and environment made by `body` end with the child.
  // A gtest failure recorded there would be lost to the parent, so `body` reports by throwing
  // (status 3) or by its own _exit code.
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      // Both ways out use _exit, which skips exit handlers and the flushing of stdio buffers
      // copied from the parent; a plain exit could print buffered test output twice.
      body();
      ::_exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      ::_exit(3);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 128, distinct from 0, 3 and the skip codes 77 and 78 used
  // below.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(SnapshotEmulator, WholeModeRestoresIntoAMountPointAndBelowAParentItCannotWrite) {
  SKIP_WITHOUT_AZURITE();
  EmulatorHome home;
  home.env.set("TOVIK_SNAPSHOT_MODE", "whole");
  home.register_project();
  home.put_rows("001_prd_specs", {"whole store"});
  ASSERT_TRUE(backup());
  const std::string connection = home.azurite.connection_string();
  // Each case restores into `store`, a folder that cannot be renamed or replaced from beside it.
  const struct {
    const char* label;
    // Runs in the parent before the fork, with the test's own privileges.
    std::function<std::string(const stdfs::path& root, const stdfs::path& store)> prepare;  // "": go on; else skip
  } cases[] = {
      {"a parent the user cannot write",
       [](const stdfs::path& root, const stdfs::path& store) -> std::string {
         // Mode 0555 on the parent stops entries being created or renamed beside `store`, while
         // `store` itself stays writable.
         if (::geteuid() != 0) {
           // Already unprivileged: the parent is made read-only (and writable again below).
           stdfs::permissions(root, stdfs::perms(0555));
           return "";
         }
         // Root is not bound by permission bits, so the restore has to run as another user. That
         // user gets `store` and `home`, but their parent stays root's with mode 0755: it can be
         // entered, not written.
         const passwd* nobody = ::getpwnam("nobody");
         if (nobody == nullptr) return "no user 'nobody' to drop privileges to";
         stdfs::permissions(root, stdfs::perms(0755));
         for (const auto& own : {store, root / "home"}) {
           if (::chown(own.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return "cannot hand folders to 'nobody'";
         }
         return "";
       }},
      {"a bind mount",
       [](const stdfs::path&, const stdfs::path&) -> std::string {
         // A mount point cannot be renamed or removed while mounted, so the restore has to fill
         // the folder in place.
         return ::geteuid() == 0 ? "" : "bind mounts need root";
       }},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    const stdfs::path store = root / "store";
    stdfs::create_directories(store);
    stdfs::create_directories(root / "home");
    if (const std::string skip = c.prepare(root.path(), store); !skip.empty()) {
      // Printed by hand because GTEST_SKIP would leave the whole test, including the cases still
      // to come.
      std::cout << "[  SKIPPED ] " << c.label << ": " << skip << "\n";
      continue;
    }
    // The case is recognised by its label, so this text must change together with the one in the
    // table.
    const bool mount_case = std::string(c.label) == "a bind mount";
    // The folder behind the mount. The parent never sees the child's mount, so it looks for the
    // restored rows here and not in `store`.
    const stdfs::path source = root / "volume";
    if (mount_case) stdfs::create_directories(source);
    const int status = in_child([&] {
      if (mount_case) {
        // A private mount namespace: the mount ends with this process, whatever happens.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(source.c_str(), store.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          ::_exit(77);
        }
      } else if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        // Groups go first: after setuid the process no longer has the privilege to change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
          ::_exit(77);
        }
      }
      // The unprivileged user may not reach a temporary folder below a private one.
      if (::chdir(root.path().c_str()) != 0) ::_exit(errno == EACCES ? 78 : 3);
      // Set in the child only; whole mode is inherited from the parent's environment through the
      // fork.
      util::env::set("HOME", (root / "home").string());
      util::env::set("TOVIK_HOME", (root / "home").string());
      util::env::set("TOVIK_PERSIST_DIR", store.string());
      util::env::set("TOVIK_SNAPSHOT_CONNECTION_STRING", connection);
      if (!restore()) throw std::runtime_error("restore reported nothing restored");
      // Looking behind the mount shows that the files went through it.
      if (mount_case && !stdfs::exists(source / "vectors.db")) throw std::runtime_error("nothing reached the volume");
    });
    // Comes before any skip or failed assertion can leave this round, since a parent still at 0555
    // would keep an unprivileged user from deleting the folders in it.
    stdfs::permissions(root.path(), stdfs::perms(0755));
    if (status == 77) {
      std::cout << "[  SKIPPED ] " << c.label << ": this machine does not allow it here\n";
      continue;
    }
    if (status == 78) {
      std::cout << "[  SKIPPED ] " << c.label << ": 'nobody' cannot enter " << root.path()
                << " (a temporary folder below one it may not enter; set TMPDIR to reach one it may)\n";
      continue;
    }
    ASSERT_EQ(status, 0) << c.label;
    EXPECT_THAT(StoreHome::texts_in(mount_case ? source : store, "001_prd_specs"), ElementsAre("whole store"))
        << c.label;
  }
}

}  // namespace
}  // namespace tovik::snapshot
