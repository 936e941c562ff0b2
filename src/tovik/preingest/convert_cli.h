#pragma once
// tovik-convert: one source folder into its subtree of a project's staging
// tree, with the report, the manifest and the source index; plus the status
// listing, pruning of orphans, the wipe of an axis and a dry run.
// Exit status: 0 done, 1 the report has issues, 2 fatal (usage, missing
// converter, threshold exceeded, any unexpected failure).

#include <ostream>
#include <string>
#include <vector>

#include "tovik/util/argparse.h"

namespace tovik::preingest {

inline constexpr const char* VALID_AXES[] = {"specs", "devops", "bugs", "code"};

util::argparse::Command convert_options();

// Runs the command with the arguments after the program name; results go to `out`.
int convert_main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace tovik::preingest
