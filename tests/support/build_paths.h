#pragma once
// Folders and programs of this checkout and its build. Only build_paths.cpp is compiled with the
// paths, so the other test files compile the same in every checkout and share the compiler cache.

#include <filesystem>

namespace tovik::testing {

std::filesystem::path source_dir();       // the checkout
std::filesystem::path fixtures_dir();      // tests/fixtures of the source tree
std::filesystem::path binary_dir();        // the build folder
std::filesystem::path vecdb_writer_path(); // the second process of the vector store's tests
std::filesystem::path apps_dir();          // the commands of this build
std::filesystem::path examples_dir();      // examples/ of the source tree

}  // namespace tovik::testing
