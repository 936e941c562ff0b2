#pragma once
// tovik-convert: one source folder into its subtree of a project's staging
// tree, with the report, the manifest and the source index; plus the status
// listing, pruning of orphans, the wipe of an axis and a dry run.
// Exit status: 0 done, 1 the report has issues, 2 fatal (usage, missing
// converter, threshold exceeded, any unexpected failure).

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "tovik/util/argparse.h"

namespace tovik::preingest {

inline constexpr const char* VALID_AXES[] = {"specs", "devops", "bugs", "code"};

util::argparse::Command convert_options();

// Runs the command with the arguments after the program name; results go to
// `out`. A set `stop` (a signal) ends a conversion early, leaving the staged
// tree as it was; the run then exits 2.
int convert_main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                 const std::atomic<bool>* stop = nullptr);

}  // namespace tovik::preingest
