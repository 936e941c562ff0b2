/*
 * Checks that a file's fitness as text and its reading are separate matters: a NUL byte fails
 * both, while the size cap applies to the fitness check alone.
 */
#include "tovik/ingestion/source_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/corpus_files.h"
#include "support/temp_dir.h"

namespace tovik::ingestion {
namespace {

using tovik::testing::TempDir;
using tovik::testing::write_file;

TEST(SourceFiles, BinaryAndOversizedFilesAreNoTextDocuments) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> unfit;  // with a cap of 100 bytes
    bool reads;
  };
  // The explicit length keeps the NUL bytes, at which a plain literal would end. The cap is
  // inclusive: 100 bytes fit, 101 do not.
  const Case cases[] = {
      {"plain.md", "# Title\n\nText.\n", std::nullopt, true},
      {"utf16.md", std::string("#\0 \0T\0", 6), "binary content", false},
      {"late-nul.md", std::string(50, 'a') + std::string(1, '\0'), "binary content", false},
      {"big.md", std::string(101, 'a'), "larger than 100 bytes", true},
      {"exact.md", std::string(100, 'a'), std::nullopt, true},
  };
  for (const Case& c : cases) {
    write_file(dir / c.name, c.bytes);
    EXPECT_EQ(unfit_text_file(dir / c.name, 100), c.unfit) << c.name;
    if (c.reads) {
      EXPECT_NO_THROW(read_source_text(dir / c.name, {.latin1_fallback = true})) << c.name;
    } else {
      EXPECT_THROW(read_source_text(dir / c.name, {.latin1_fallback = true}), BinaryContentError) << c.name;
    }
  }
  // A result without a reason therefore does not prove that the file exists.
  EXPECT_EQ(unfit_text_file(dir / "missing.md"), std::nullopt) << "the reader reports what cannot be read";
}

}  // namespace
}  // namespace tovik::ingestion
