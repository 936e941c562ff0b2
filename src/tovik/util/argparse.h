#pragma once

// A small command-line parser in the manner of Python's argparse, for tools
// with sub-commands: long options (no abbreviations) with an optional short
// alias, positionals (required, or one optional value), flags, options with
// a value or an optional value, integer and choice checks, value converters
// whose message becomes the usage error, required and hidden options, and
// generated help. Parsing never prints or exits: the result says what to show
// and with which status (0 after help, 2 after a usage error).

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tovik::util::argparse {

// Thrown by a value converter; its message is the reason shown in the usage
// error ("argument --project: <message>").
class ArgumentTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A parsed value: absent, text, integer or flag.
using Value = std::variant<std::monostate, std::string, long long, bool>;

enum class OptionKind {
  Text,          // --opt VALUE
  Integer,       // --opt N (a whole number)
  Flag,          // --opt (true when given)
  OptionalText,  // --opt [VALUE]; without a value it takes const_value
  Append,        // --opt VALUE, repeatable; the values in order (Namespace::texts)
  Positional,    // a bare argument filled in declaration order; `flag` is its name
};

struct Option {
  // "--persist-dir"; a name without a leading "-" ("old_slug") declares a
  // positional, filled in declaration order, required only when `required`.
  std::string flag;
  std::string dest{};   // "" gives the flag without dashes, '-' as '_' ("persist_dir")
  std::string help{};
  std::string metavar{};  // "" gives dest in upper case
  OptionKind kind = OptionKind::Text;
  std::vector<std::string> choices{};  // empty: any value
  // Checks and may rewrite a text value; throws ArgumentTypeError.
  std::function<std::string(const std::string&)> convert{};
  Value default_value{};
  std::string const_value{};  // value of an OptionalText given alone; "": absent
  bool required = false;
  bool hidden = false;  // accepted, but left out of usage and help
  std::string short_flag{};  // "-o": a second spelling of the option

  bool positional() const { return !flag.empty() && flag[0] != '-'; }
};

// The parsed command line: the chosen sub-command and each declared option's
// value under its destination (a default when the option was not given).
class Namespace {
 public:
  std::string command;

  // Whether the chosen sub-command declares `dest`.
  bool has(const std::string& dest) const { return values_.count(dest) > 0; }
  // The text under `dest`, or nullopt when absent or not declared.
  std::optional<std::string> text(const std::string& dest) const;
  // The integer under `dest`, or nullopt when absent or not declared.
  std::optional<long long> integer(const std::string& dest) const;
  // The flag under `dest`; false when absent or not declared.
  bool flag(const std::string& dest) const;
  // The values an Append option collected, in order; empty when none.
  std::vector<std::string> texts(const std::string& dest) const;
  void append(const std::string& dest, std::string value) { lists_[dest].push_back(std::move(value)); }

  void set(const std::string& dest, Value value) { values_[dest] = std::move(value); }
  const std::map<std::string, Value>& values() const { return values_; }

 private:
  std::map<std::string, Value> values_;
  std::map<std::string, std::vector<std::string>> lists_;
};

class Command {
 public:
  Command(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  Command& add(Option option);

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<Option>& options() const { return options_; }

 private:
  std::string name_;
  std::string help_;
  std::vector<Option> options_;
};

struct ParseResult {
  // Set when parsing ended the run: 0 after help, 2 after a usage error.
  std::optional<int> exit_status{};
  std::string out{};  // text for standard output (help)
  std::string err{};  // text for standard error (usage and error)
  Namespace args{};
};

class ArgumentParser {
 public:
  ArgumentParser(std::string prog, std::string description)
      : prog_(std::move(prog)), description_(std::move(description)) {}

  // Declares a sub-command; sub-commands are listed in declaration order.
  Command& add_command(std::string name, std::string help);

  // Parses the arguments that follow the program name.
  ParseResult parse(const std::vector<std::string>& argv) const;
  // For a program without sub-commands: parses the arguments against `options` alone (its name
  // is not used); usage and help name the program only.
  ParseResult parse_options(const Command& options, const std::vector<std::string>& argv) const;

  std::string format_help() const;
  std::string format_help(const Command& command) const;
  std::string format_usage() const;
  std::string format_usage(const Command& command) const;

 private:
  ParseResult usage_error(const std::string& usage, const std::string& prog, const std::string& message) const;
  std::string options_usage(const Command& options) const;
  // Parses argv[first...] against the command's options.
  ParseResult parse_args(const Command& command, const std::vector<std::string>& argv, std::size_t first,
                         const std::string& prog, const std::string& usage, const std::string& help,
                         const std::string& top_usage) const;

  std::string prog_;
  std::string description_;
  std::deque<Command> commands_;  // stable references for add_command callers
};

}  // namespace tovik::util::argparse
