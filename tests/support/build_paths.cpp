/*
 * Turns the path macros defined when this file is compiled into filesystem paths, and derives the
 * apps and examples folders from the build and source folders.
 */
#include "support/build_paths.h"

namespace tovik::testing {

std::filesystem::path source_dir() { return TOVIK_SOURCE_DIR; }
std::filesystem::path fixtures_dir() { return TOVIK_TEST_FIXTURES_DIR; }
std::filesystem::path binary_dir() { return TOVIK_BINARY_DIR; }
std::filesystem::path vecdb_writer_path() { return TOVIK_VECDB_WRITER; }
std::filesystem::path apps_dir() { return binary_dir() / "apps"; }
std::filesystem::path examples_dir() { return source_dir() / "examples"; }

}  // namespace tovik::testing
