#include "tovik/commands/ingest/readers.h"

#include <fcntl.h>
#include <stdio.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/agents/agent_test_fixture.h"
#include "tovik/ingestion/source_files.h"
#include "tovik/util/folder_identity.h"
#include "tovik/util/fs.h"

namespace cli = tovik::cli;
namespace stdfs = std::filesystem;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An agentic reader reads each file as the run's walk found it: another project's pinned folder,
// passed over by that walk, exchanged in for a folder of the source before the model reads it
// gives the model nothing of it; the source's own files are read. On the specs and the bugs reader.
class AgenticReaders : public tovik::testing::AgentTest {};

TEST_F(AgenticReaders, ReadEachFileAsTheRunsWalkFoundIt) {
  struct Case {
    const char* axis;
    const char* file;  // a file name the reader reads
    decltype(&cli::detail::_load_specs) load;
  };
  const Case cases[] = {{"specs", "spec.md", cli::detail::_load_specs}, {"bugs", "bug.json", cli::detail::_load_bugs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    tovik::testing::TempDir dir;
    const stdfs::path source = dir.path() / "source", pp = dir.path() / "pp";
    dir.write(std::string("source/own/") + c.file, R"({"title": "own-plan"})");
    dir.write(std::string("source/inner/") + c.file, R"({"title": "inner-plan"})");
    dir.write(std::string("pp/") + c.file, R"({"title": "pp-only"})");
    const auto held = tovik::util::fs::OpenFolder::open_without_links(source);
    // The run's walk, which does not enter pp's folder wherever it meets it.
    tovik::ingestion::WalkedStatuses first;
    tovik::ingestion::select_files(held.through(), c.axis,
                                   {.statuses = &first, .fenced = {*tovik::util::fs::folder_identity(pp)}});
    ASSERT_EQ(::renameat2(AT_FDCWD, (source / "inner").c_str(), AT_FDCWD, pp.c_str(), RENAME_EXCHANGE), 0);
    const auto scripted = runner({R"({"indexable": true})", R"({"indexable": true})", R"({"indexable": true})"});
    c.load(held.through(), scripted, {}, {}, &first);
    std::string prompts;
    for (const auto& prompt : scripted->prompts()) prompts += prompt;
    EXPECT_THAT(prompts, Not(HasSubstr("pp-only")));
    EXPECT_THAT(prompts, HasSubstr("own-plan"));
  }
}

}  // namespace
