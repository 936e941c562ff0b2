/*
 * Parses a command line and settles whether the command goes on: the parser's text is written
 * first, and `args` is assigned only when no exit status came back.
 */
#include "tovik/commands/frame/entry.h"

#include "tovik/util/log.h"

namespace tovik::commands {

std::optional<int> parse_end(const util::argparse::ParseResult& parsed, std::ostream& out, std::ostream& err) {
  // Presence is tested, not the value: help ends with status 0 and must still stop the command.
  if (!parsed.exit_status) return std::nullopt;
  out << parsed.out << std::flush;
  err << parsed.err << std::flush;
  return parsed.exit_status;
}

std::optional<int> parse_command_line(const util::argparse::ArgumentParser& parser,
                                      const std::vector<std::string>& argv, util::argparse::Namespace& args) {
  util::log::configure(util::log::Level::Info, util::log::Format::Bare);
  util::argparse::ParseResult parsed = parser.parse(argv);
  if (const auto status = parse_end(parsed)) return status;
  args = std::move(parsed.args);
  return std::nullopt;
}

}  // namespace tovik::commands
