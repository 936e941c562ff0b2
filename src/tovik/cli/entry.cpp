/*
 * Sets up logging, then parses. A status of 0 also ends the run, since the test is whether one is
 * present; in that case `args` is left as the caller passed it.
 */
#include "tovik/cli/entry.h"

#include <iostream>

#include "tovik/util/log.h"

namespace tovik::cli {

std::optional<int> parse_command_line(const util::argparse::ArgumentParser& parser,
                                      const std::vector<std::string>& argv, util::argparse::Namespace& args) {
  util::log::configure(util::log::Level::Info, util::log::Format::Bare);
  util::argparse::ParseResult parsed = parser.parse(argv);
  if (parsed.exit_status) {
    std::cout << parsed.out << std::flush;
    std::cerr << parsed.err << std::flush;
    return parsed.exit_status;
  }
  args = std::move(parsed.args);
  return std::nullopt;
}

}  // namespace tovik::cli
