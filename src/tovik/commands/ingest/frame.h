#pragma once
// The tovik-ingest command line: its parser (sub-commands, options, help
// texts, validators) and its entry, which runs one handler and takes the
// post-ingest snapshot after a status of 0.

#include <string>
#include <vector>

#include "tovik/util/argparse.h"

namespace tovik::cli {

namespace detail {

// The parser of "tovik-ingest", every sub-command bound to its handler name.
util::argparse::ArgumentParser _build_parser();

}  // namespace detail

// Runs the command with `argv` (the arguments after the program name) and
// returns the exit status: 0 done, 1 needs a person (or an uncaught error),
// 2 usage or configuration error, 3 from `all` only.
int main(const std::vector<std::string>& argv);

}  // namespace tovik::cli
