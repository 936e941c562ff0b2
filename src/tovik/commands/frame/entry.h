#pragma once
// What the command-line entries share: the table from sub-command to its
// handler and what it does to the store, and the parse step that ends the run
// after help or a usage error.

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tovik/commands/frame/home_store_guard.h"
#include "tovik/util/argparse.h"

namespace tovik::commands {

using Handler = std::function<int(const util::argparse::Namespace&)>;

// A sub-command: what runs it, and what it does to the store (a writer is
// refused on a copied home before its handler runs).
struct SubCommand {
  Handler handler;
  StoreUse store;
};
using HandlerTable = std::map<std::string, SubCommand>;

// The status a parse ends the command with (0 after help, 2 after a usage
// error), once what the parser produced is written to `out` and `err`;
// nullopt when the command goes on with parsed.args.
std::optional<int> parse_end(const util::argparse::ParseResult& parsed, std::ostream& out = std::cout,
                             std::ostream& err = std::cerr);

// Configures the bare log format and parses `argv`. After help or a usage
// error writes what the parser produced and returns its status (0 or 2);
// otherwise stores the arguments in `args` and returns nullopt.
std::optional<int> parse_command_line(const util::argparse::ArgumentParser& parser,
                                      const std::vector<std::string>& argv, util::argparse::Namespace& args);

}  // namespace tovik::commands
