/*
 * Checks which folders and DevOps organisations a binding may name, and that a sync keeps to the
 * same limits. Roots lays out a small tree with two projects, and its tests call the checks
 * directly and compare the resolved folder or the refusal's text. FolderSync adds a stored binding
 * and shell scripts in place of the ingest, so that the files left behind tell whether a program
 * ran and which folder it read. The folder is checked again at each sync, because it may have
 * changed since it was bound.
 */
#include "tovik/sources/confinement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_cwd.h"
#include "support/temp_dir.h"
#include "tovik/config/settings.h"
#include "tovik/sources/sync.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace src = tovik::sources;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tovik::testing::TempDir;
using tovik::util::env::ScopedVar;

namespace {

// Two binding roots with folders of the projects alpha and beta, and a home folder, all in a
// fresh folder that is also the working directory.
struct Roots {
  // The order of the members matters. The later ones are built from base, and they are destroyed
  // in reverse, so the working directory is restored before the temporary folder is deleted.
  TempDir dir;
  // Made canonical because the code under test returns resolved paths, which would differ from the
  // expected ones if the temporary folder were itself reached through a link.
  fs::path base = fs::canonical(dir.path());
  ScopedVar home{"HOME", (base / "home").string()};
  tovik::testing::ScopedCwd cwd{base};
  std::vector<fs::path> roots{base / "code", base / "extra"};

  Roots() {
    for (const char* folder : {"code/alpha/app", "code/beta/app", "extra/alpha", "home/src", "outside"}) {
      fs::create_directories(base / folder);
    }
  }

  // What binding `path` for `project` gives: the resolved folder, or the refusal's message.
  std::string confined(const std::string& path, const std::string& project = "alpha") const {
    // Turning a refusal into text lets one table hold accepted and refused paths alike. Any other
    // exception still fails the test.
    try {
      return src::confine_folder(path, project, roots).string();
    } catch (const src::BindingRefused& refused) {
      return std::string("refused: ") + refused.what();
    }
  }
};

TEST(BindingRoots, AreTheCodeFolderAndTheExtraRootsNeverTheFileSystemRootOrHome) {
  Roots r;
  tovik::config::Settings settings;
  settings.code_source_dir = "code";
  // Entries are split at semicolons and trimmed. The blank one, the file system root and both
  // spellings of the home folder give no root, and extra/../code resolves to the code folder,
  // which is already listed.
  settings.ingest_path_roots = "extra; ;/;" + (r.base / "home").string() + ";~;extra/../code";
  EXPECT_THAT(src::binding_roots(settings), ElementsAre(r.base / "code", r.base / "extra"));
}

TEST(BindingFolders, StayInsideTheirProjectsFolderUnderARoot) {
  Roots r;
  // Three links inside alpha's folder: one into another project, one out of the roots, and one to
  // a folder that alpha may bind.
  fs::create_symlink(r.base / "code" / "beta" / "app", r.base / "code" / "alpha" / "to-beta");
  fs::create_symlink(r.base / "outside", r.base / "code" / "alpha" / "out");
  fs::create_directories(r.base / "code" / "alpha" / "real");
  fs::create_symlink(r.base / "code" / "alpha" / "real", r.base / "code" / "alpha" / "alias");
  const std::string outside = " is outside the folders a binding of project 'alpha' may name. A project binds only "
                              "folders inside <root>/alpha for a binding root in force (TOVIK_CODE_SOURCE_DIR, then "
                              "each TOVIK_INGEST_PATH_ROOTS entry): " +
                              (r.base / "code").string() + ", " + (r.base / "extra").string() + ".";
  // Links and dots are resolved before the place is judged, so a refusal names where the path
  // really leads. A folder need not exist yet. The root itself is refused, and so is
  // code/alpha-other, which begins with the text code/alpha but is not inside that folder. A link
  // as the last part is refused even when its target is allowed, with or without a trailing slash.
  // Here ~ is an ordinary folder name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"code/alpha/app", (r.base / "code/alpha/app").string()},
      {"code/alpha/not-there-yet/", (r.base / "code/alpha/not-there-yet").string()},
      {(r.base / "extra/alpha").string(), (r.base / "extra/alpha").string()},
      {"code/alpha/../alpha/app", (r.base / "code/alpha/app").string()},
      {"code/beta/app", "refused: " + (r.base / "code/beta/app").string() + outside},
      {"code/alpha/../beta/app", "refused: " + (r.base / "code/beta/app").string() + outside},
      {"code", "refused: " + (r.base / "code").string() + outside},
      {"code/alpha-other", "refused: " + (r.base / "code/alpha-other").string() + outside},
      {"outside", "refused: " + (r.base / "outside").string() + outside},
      {"code/alpha/to-beta", "refused: " + (r.base / "code/beta/app").string() + outside},
      {"code/alpha/out/x", "refused: " + (r.base / "outside/x").string() + outside},
      {"code/alpha/alias", "refused: " + (r.base / "code/alpha/alias").string() + " is a symbolic link; bind the folder itself."},
      {"code/alpha/alias/", "refused: " + (r.base / "code/alpha/alias").string() + " is a symbolic link; bind the folder itself."},
      {"/", "refused: path traversal denied: root paths are not allowed"},
      {(r.base / "home").string(), "refused: path traversal denied: root paths are not allowed"},
      {"~", "refused: " + (r.base / "~").string() + outside},
      {std::string("code/alpha/a\0b", 14), "refused: invalid path 'code/alpha/a\\x00b'"},
  };
  // The path with a zero byte is built with its length, 14, since a plain literal would end at
  // that byte and pass as code/alpha/a.
  for (const auto& [path, expected] : cases) EXPECT_EQ(r.confined(path), expected) << path;
  // The slug becomes part of the allowed path. Under the root code, ../code would lead back to
  // code itself and put alpha's app inside it, so the slug is refused before any folder is
  // compared.
  EXPECT_EQ(r.confined("code/alpha/app", "../code"),
            "refused: project '../code' cannot own a bound folder: a project slug is 1-32 characters of [a-z0-9-]");
  try {
    src::confine_folder("outside", "alpha", r.roots);
    ADD_FAILURE() << "not refused";
  } catch (const src::BindingRefused& refused) {
    // The refusal also carries the folders that would have been allowed: the project's own folder
    // under each root, in root order.
    EXPECT_THAT(refused.allowed(), ElementsAre(r.base / "code" / "alpha", r.base / "extra" / "alpha"));
  }
  try {
    // With no roots nothing can be bound, and the message explains which settings would provide
    // one.
    src::confine_folder("outside", "alpha", {});
    ADD_FAILURE() << "not refused";
  } catch (const src::BindingRefused& refused) {
    EXPECT_EQ(std::string(refused.what()),
              (r.base / "outside").string() +
                  " is outside the folders a binding of project 'alpha' may name. No binding root is in force: "
                  "TOVIK_CODE_SOURCE_DIR and TOVIK_INGEST_PATH_ROOTS name none but the file system's root or the "
                  "home folder.");
  }
}

TEST(BindingOrganisations, GoOnlyToTheServersHostOverHttps) {
  // Each case holds the server's organisation, the one asked for and a part of the refusal, empty
  // when it is accepted. Scheme, host and port must agree, while the path may differ. Case does
  // not count in the host, and 443 equals the https default, but 8443 is another port. Plain http
  // passes only where the server's own organisation uses it on the same host and port.
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> cases = {
      {"https://dev.azure.com/acme", "", ""},
      {"https://dev.azure.com/acme", "https://dev.azure.com/acme", ""},
      {"https://dev.azure.com/acme", "https://DEV.azure.com:443/other-org/", ""},
      {"https://dev.azure.com/acme", "https://evil.example/acme", "is not on this server's DevOps host https://dev.azure.com:443"},
      {"https://dev.azure.com/acme", "https://dev.azure.com:8443/acme", "is not on this server's DevOps host"},
      {"https://dev.azure.com/acme", "http://dev.azure.com/acme", "is not https"},
      {"https://dev.azure.com/acme", "dev.azure.com/acme", "is not an http(s) URL"},
      {"https://dev.azure.com/acme", "file:///etc/passwd", "is not an http(s) URL"},
      {"http://127.0.0.1:8123/org", "http://127.0.0.1:8123/other", ""},
      {"http://127.0.0.1:8123/org", "http://127.0.0.1:9999/org", "is not on this server's DevOps host"},
      {std::nullopt, "https://dev.azure.com/acme", "this server has no DevOps organisation configured"},
      {"", "https://dev.azure.com/acme", "this server has no DevOps organisation configured"},
  };
  for (const auto& [configured, org, refusal] : cases) {
    const ScopedVar server_org("TOVIK_DEVOPS_ORG", configured);
    std::string got;
    try {
      src::check_devops_org(org);
    } catch (const src::BindingRefused& refused) {
      got = refused.what();
    }
    // Accepted cases need their own comparison, because an empty substring is found in every
    // message.
    if (refusal.empty()) {
      EXPECT_EQ(got, "") << org;
    } else {
      EXPECT_THAT(got, HasSubstr(refusal)) << org;
    }
  }
}

// The ingest program records what it reads in the folder it is given (the folder's "which"
// file); a code binding of alpha is synced through the executor the scheduler and sync_source use.
struct FolderSync : Roots {
  fs::path store = base / "store";
  // Runs after Roots is complete, since the script is written below base.
  fs::path ingest = program("tovik-ingest", "");
  // The stored record matches the one passed to the sync. The tests call the sync directly, so an
  // interval of 0, which is never due, does not hold it back.
  src::SourceBinding binding = [this] {
    src::SourceBinding b{.project = "alpha", .kind = "code", .config = {{"path", "code/alpha/app"}}, .interval = 0};
    src::put_binding(store, b);
    return b;
  }();

  FolderSync() {
    mark("code/alpha/app", "alpha's app");
    mark("code/beta/app", "beta's app");
  }
  void mark(const std::string& folder, const std::string& which) const {
    tovik::util::fs::atomic_write(base / folder / "which", which + "\n");
  }
  // A fake ingest that runs `first`, then records the "which" file of its --path folder.
  fs::path program(const std::string& name, const std::string& first) const {
    const fs::path path = base / "bin" / name;
    fs::create_directories(path.parent_path());
    // The third argument is the folder given after --path. The script hides a failed read and
    // always exits with 0, so a wrong folder shows in the ingested file and not in the exit code.
    // Each run appends, which makes runs countable.
    tovik::util::fs::atomic_write(path,
                                  "#!/bin/sh\n" + first + "\ncat \"$3/which\" >> '" + (base / "ingested").string() +
                                      "' 2>/dev/null\nexit 0\n",
                                  {.new_file_mode = 0755});
    return path;
  }

  int sync() { return sync_with(ingest); }
  int sync_with(const fs::path& program) { return src::sync_binding(binding, store, "dev", roots, 30, program); }
  // An empty result means that no run has recorded anything.
  std::string ingested() const {
    return fs::exists(base / "ingested") ? tovik::util::fs::read_file(base / "ingested") : "";
  }
};

TEST(FolderSyncTest, AFolderReplacedByALinkIsNotFollowed) {
  FolderSync f;
  // A first successful sync shows that the later refusal comes from the exchanged folder and not
  // from the setup.
  ASSERT_EQ(f.sync(), 0);
  fs::remove_all(f.base / "code/alpha/app");
  fs::create_symlink("/etc", f.base / "code/alpha/app");
  tovik::util::log::LogCapture capture;
  EXPECT_EQ(f.sync(), src::EXIT_BINDING_REFUSED);
  EXPECT_THAT(capture.messages(), Contains(HasSubstr("binding alpha::code refused: /etc")));
  EXPECT_EQ(f.ingested(), "alpha's app\n");  // the first sync only
}

// The bound folder exchanged for a link to beta's folder after the sync checked it, before the
// ingest reads it (here by the ingest itself): the ingest still reads the folder that was
// checked.
TEST(FolderSyncTest, TheIngestReadsTheFolderThatWasChecked) {
  FolderSync f;
  const fs::path app = f.base / "code/alpha/app";
  // The script moves the checked folder aside and puts a link in its place. The link's target is
  // relative to code/alpha, so ../beta/app is code/beta/app. An ingest that was handed the plain
  // path would now read "beta's app".
  const fs::path swapping = f.program("swapping-ingest", "mv '" + app.string() + "' '" + app.string() +
                                                             "-moved' && ln -s ../beta/app '" + app.string() + "'");
  ASSERT_EQ(f.sync_with(swapping), 0);
  EXPECT_EQ(f.ingested(), "alpha's app\n");
  // Put back, the folder syncs as before.
  fs::remove(app);
  // Removing the link leaves beta's folder untouched and frees the name for the moved folder.
  fs::rename(app.string() + "-moved", app);
  EXPECT_EQ(f.sync(), 0);
  EXPECT_EQ(f.ingested(), "alpha's app\nalpha's app\n");
}

TEST(FolderSyncTest, AMissingFolderIsReportedWithoutRunningTheIngest) {
  FolderSync f;
  // Binding a folder that does not exist yet is allowed, so its presence has to be checked at each
  // sync. Only the record in memory changes here, and that is the one the sync is given.
  f.binding.config["path"] = "code/alpha/not-there";
  tovik::util::log::LogCapture capture;
  EXPECT_EQ(f.sync(), src::EXIT_BINDING_REFUSED);
  EXPECT_THAT(capture.messages(),
              Contains("[code] binding alpha::code refused: the folder of alpha::code (" +
                       (f.base / "code/alpha/not-there").string() +
                       ") does not exist; nothing was ingested or removed."));
  EXPECT_EQ(f.ingested(), "");
}

TEST(FolderSyncTest, ADevopsBindingOffTheServersHostIsNotExported) {
  FolderSync f;
  const fs::path exporter = f.base / "bin" / "export";
  // The bin folder is already there, made when the fixture wrote its ingest. This script leaves a
  // file behind if it is run at all.
  tovik::util::fs::atomic_write(exporter, "#!/bin/sh\ntouch '" + (f.base / "exported").string() + "'\n",
                                {.new_file_mode = 0755});
  const ScopedVar script("TOVIK_EXPORT_DEVOPS_PATH", exporter.string());
  const ScopedVar org("TOVIK_DEVOPS_ORG", "https://dev.azure.com/alpha");
  const src::SourceBinding devops{.project = "alpha", .kind = "devops", .config = {{"org", "https://evil.example/x"}}};
  // The organisation is checked before the exporter starts. The refusal has the same exit code as
  // that of a folder, and the absent file shows that nothing ran.
  EXPECT_EQ(src::sync_binding(devops, f.store, "dev", f.roots, 30, f.ingest), src::EXIT_BINDING_REFUSED);
  EXPECT_FALSE(fs::exists(f.base / "exported"));
}

}  // namespace
