#pragma once
// What the command-line entries share: the table from sub-command to
// handler, and the parse step that ends the run after help or a usage error.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tovik/util/argparse.h"

namespace tovik::cli {

using Handler = std::function<int(const util::argparse::Namespace&)>;
using HandlerTable = std::map<std::string, Handler>;

// Configures the bare log format and parses `argv`. After help or a usage
// error writes what the parser produced and returns its status (0 or 2);
// otherwise stores the arguments in `args` and returns nullopt.
std::optional<int> parse_command_line(const util::argparse::ArgumentParser& parser,
                                      const std::vector<std::string>& argv, util::argparse::Namespace& args);

}  // namespace tovik::cli
