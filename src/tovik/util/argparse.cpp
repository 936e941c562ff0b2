/*
 * Parses command lines in the style of Python's argparse and builds its usage, help and error
 * texts. Options are declared through add, and the parser then works on them as read-only data.
 * parse picks a command by its first word, parse_options has no command word, and both hand over
 * to parse_args, which fills a Namespace that the typed getters read. Help and errors come back in
 * a ParseResult with an exit status and text; nothing here prints or ends the process.
 */
#include "tovik/util/argparse.h"

#include <algorithm>
#include <charconv>

#include "tovik/util/text.h"

namespace tovik::util::argparse {
namespace {

constexpr std::size_t kWidth = 78;        // argparse's default: 80 columns less 2
constexpr std::size_t kHelpColumn = 24;   // where help texts start

// Key of the option's value in the Namespace: the explicit dest, else the flag without its leading
// dashes and with '-' turned into '_', so "--dry-run" is stored as "dry_run". Without a dest, the
// flag must hold some character other than '-', or substr throws.
std::string dest_of(const Option& o) {
  if (!o.dest.empty()) return o.dest;
  std::string d = o.flag.substr(o.flag.find_first_not_of('-'));
  for (char& c : d) {
    if (c == '-') c = '_';
  }
  return d;
}

// Placeholder for the value, by precedence: the explicit metavar, then the choices as "{a,b}",
// then the dest, upper-cased unless the option is positional.
std::string metavar_of(const Option& o) {
  if (!o.metavar.empty()) return o.metavar;
  if (!o.choices.empty()) return "{" + text::join(o.choices, ",") + "}";
  return o.positional() ? dest_of(o) : text::ascii_upper(dest_of(o));
}

// How one spelling of the option is written: "--path PATH", "--full", "name".
std::string invocation(const Option& o, const std::string& flag) {
  if (o.positional()) return metavar_of(o);
  switch (o.kind) {
    case OptionKind::Flag:
      return flag;
    case OptionKind::OptionalText:
      return flag + " [" + metavar_of(o) + "]";
    default:
      return flag + " " + metavar_of(o);
  }
}

// The option in usage: its short spelling when it has one, bracketed unless required.
std::string usage_part(const Option& o) {
  const std::string part = invocation(o, o.short_flag.empty() ? o.flag : o.short_flag);
  return o.required ? part : "[" + part + "]";
}

// The option's head in help: every spelling ("-o OUTPUT, --output OUTPUT").
std::string help_head(const Option& o) {
  if (o.short_flag.empty()) return invocation(o, o.flag);
  return invocation(o, o.short_flag) + ", " + invocation(o, o.flag);
}

// The name an error message gives the option: "--path", "-o/--output", "old_slug".
std::string error_name(const Option& o) {
  if (o.positional()) return dest_of(o);
  return o.short_flag.empty() ? o.flag : o.short_flag + "/" + o.flag;
}

// Usage parts of `options`: options first, then positionals, as argparse orders them.
std::vector<std::string> usage_parts(const Command& options) {
  std::vector<std::string> parts = {"[-h]"};
  for (const bool positional : {false, true}) {
    for (const auto& o : options.options()) {
      // Hidden options are left out of usage and help, but parse_args still accepts them.
      if (!o.hidden && o.positional() == positional) parts.push_back(usage_part(o));
    }
  }
  return parts;
}

// The "positional arguments:" (when any) and "options:" sections of a help screen.
std::string option_sections(const Command& options);

// Words of `text` filled into lines of at most `width` code points.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  // Greedy fill: a word wider than `width` gets a line of its own uncut, and text without words
  // gives no lines at all, which append_entry relies on.
  std::vector<std::string> lines;
  std::string line;
  for (std::string_view word : text::split_whitespace(text)) {
    if (!line.empty() && text::cp_length(line) + 1 + text::cp_length(word) > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line.append(word);
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// "  <invocation>   <help...>" with the help wrapped at kHelpColumn.
void append_entry(std::string& out, const std::string& head, const std::string& help, std::size_t indent = 2) {
  std::string first = std::string(indent, ' ') + head;
  const auto help_lines = wrap(help, kWidth - kHelpColumn);
  if (help_lines.empty()) {
    out += first + "\n";
    return;
  }
  std::size_t line_index = 0;
  // At least two spaces must separate head and help. An indented head of 22 code points still
  // shares its line (22 + 2 = 24); one of 23 pushes the whole help text to the following lines.
  if (text::cp_length(first) + 2 <= kHelpColumn) {
    first.append(kHelpColumn - text::cp_length(first), ' ');
    out += first + help_lines[0] + "\n";
    line_index = 1;
  } else {
    out += first + "\n";
  }
  for (; line_index < help_lines.size(); ++line_index) {
    out += std::string(kHelpColumn, ' ') + help_lines[line_index] + "\n";
  }
}

std::string option_sections(const Command& options) {
  std::string out;
  bool any_positional = false;
  for (const auto& o : options.options()) any_positional = any_positional || (o.positional() && !o.hidden);
  if (any_positional) {
    out += "positional arguments:\n";
    for (const auto& o : options.options()) {
      if (o.positional() && !o.hidden) append_entry(out, help_head(o), o.help);
    }
    out += "\n";
  }
  out += "options:\n";
  append_entry(out, "-h, --help", "show this help message and exit");
  for (const auto& o : options.options()) {
    if (!o.positional() && !o.hidden) append_entry(out, help_head(o), o.help);
  }
  return out;
}

// "usage: <prog> <parts...>" wrapped with continuation lines aligned after the program.
std::string usage_line(const std::string& prog, const std::vector<std::string>& parts) {
  const std::string head = "usage: " + prog;
  // For the program "tool" the head "usage: tool" is 11 wide and indent is 12. A continuation line
  // gets 11 spaces, and the space put before each part brings the first one to column 12, under
  // the first part of the line above.
  const std::size_t indent = text::cp_length(head) + 1;
  std::string out = head;
  std::size_t column = text::cp_length(head);
  for (const auto& part : parts) {
    const std::size_t len = text::cp_length(part);
    // The second condition holds only once a part stands on the current line, so a part too wide
    // for any line is written where it is instead of leaving an empty line before it.
    if (column + 1 + len > kWidth && column > indent) {
      out += "\n" + std::string(indent - 1, ' ');
      column = indent - 1;
    }
    out += " " + part;
    column += 1 + len;
  }
  return out + "\n";
}

std::optional<long long> parse_integer(std::string_view s) {
  std::string_view t = text::strip(s);
  // from_chars accepts a leading '-' but neither '+' nor blanks, so those are removed beforehand.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The number must use up the whole text: "12x" is refused because parsing stops before the 'x',
  // and a value too large for long long is refused through ec.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

// Keeps a token such as "-5" from being taken for an option, so it can be the value of an option
// or fill a positional.
bool looks_like_negative_number(std::string_view s) {
  return s.size() > 1 && s[0] == '-' && text::is_whole_number_text(s);
}

// Why `value` is no integer parse_integer takes.
std::string integer_refusal(std::string_view value) {
  // Separates text that is no whole number from a whole number that does not fit, since
  // parse_integer gives nullopt for both.
  if (!text::is_whole_number_text(value)) return "invalid int value: " + text::py_repr(value);
  return "int value out of range: " + text::py_repr(value) + " (integers " + std::string(text::INTEGER_RANGE) +
         ")";
}

// A lone "-" is a value (standard input, by convention), not an option.
bool looks_like_option(std::string_view s) { return s.size() > 1 && s[0] == '-' && !looks_like_negative_number(s); }

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& item : items) quoted.push_back(text::py_repr(item));
  return text::join(quoted, ", ");
}

}  // namespace

// An unknown name, an unset value and a value of another type all read as nullopt, so a caller
// cannot tell them apart here; integer does the same for its type.
std::optional<std::string> Namespace::text(const std::string& dest) const {
  auto it = values_.find(dest);
  if (it == values_.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::optional<long long> Namespace::integer(const std::string& dest) const {
  auto it = values_.find(dest);
  if (it == values_.end()) return std::nullopt;
  if (const auto* n = std::get_if<long long>(&it->second)) return *n;
  return std::nullopt;
}

// Anything but a stored bool reads as false, including a name that was not declared.
bool Namespace::flag(const std::string& dest) const {
  auto it = values_.find(dest);
  if (it == values_.end()) return false;
  if (const auto* b = std::get_if<bool>(&it->second)) return *b;
  return false;
}

// Lists live in a map apart from the single values, so a name with no list reads as empty even if
// it has a value.
std::vector<std::string> Namespace::texts(const std::string& dest) const {
  const auto it = lists_.find(dest);
  return it == lists_.end() ? std::vector<std::string>{} : it->second;
}

Command& Command::add(Option option) {
  // A declared positional is a bare argument that must be given.
  if (option.kind == OptionKind::Positional) {
    // From here on a positional is handled as a required Text option, so no stored option keeps
    // the Positional kind.
    option.kind = OptionKind::Text;
    option.required = true;
  }
  if (option.kind == OptionKind::Flag && std::holds_alternative<std::monostate>(option.default_value)) {
    // Gives an absent flag a real bool in the Namespace; a default set by the declaration is kept.
    option.default_value = false;
  }
  options_.push_back(std::move(option));
  return *this;
}

Command& ArgumentParser::add_command(std::string name, std::string help) {
  commands_.emplace_back(std::move(name), std::move(help));
  return commands_.back();
}

std::string ArgumentParser::format_usage() const {
  std::vector<std::string> names;
  for (const auto& c : commands_) names.push_back(c.name());
  return usage_line(prog_, {"[-h]", "{" + text::join(names, ",") + "}", "..."});
}

std::string ArgumentParser::format_usage(const Command& command) const {
  return usage_line(prog_ + " " + command.name(), usage_parts(command));
}

std::string ArgumentParser::format_help() const {
  std::string out = format_usage() + "\n";
  if (!description_.empty()) out += description_ + "\n\n";
  std::vector<std::string> names;
  for (const auto& c : commands_) names.push_back(c.name());
  out += "positional arguments:\n";
  // The empty help makes append_entry write the head alone, as a title for the commands listed
  // under it with a deeper indent of 4.
  append_entry(out, "{" + text::join(names, ",") + "}", "");
  for (const auto& c : commands_) append_entry(out, c.name(), c.help(), 4);
  out += "\noptions:\n";
  append_entry(out, "-h, --help", "show this help message and exit");
  return out;
}

std::string ArgumentParser::format_help(const Command& command) const {
  return format_usage(command) + "\n" + option_sections(command);
}

ParseResult ArgumentParser::usage_error(const std::string& usage, const std::string& prog,
                                        const std::string& message) const {
  ParseResult result;
  result.exit_status = 2;
  result.err = usage + prog + ": error: " + message + "\n";
  return result;
}

ParseResult ArgumentParser::parse(const std::vector<std::string>& argv) const {
  std::vector<std::string> names;
  for (const auto& c : commands_) names.push_back(c.name());
  if (argv.empty()) return usage_error(format_usage(), prog_, "the following arguments are required: command");
  const std::string& first = argv[0];
  if (first == "-h" || first == "--help") return ParseResult{.exit_status = 0, .out = format_help()};
  // Options of a command have to follow its name, so one in first place is refused before the name
  // lookup.
  if (looks_like_option(first)) return usage_error(format_usage(), prog_, "unrecognized arguments: " + first);
  const Command* command = nullptr;
  for (const auto& c : commands_) {
    if (c.name() == first) command = &c;
  }
  if (!command) {
    return usage_error(format_usage(), prog_,
                       "argument command: invalid choice: " + text::py_repr(first) + " (choose from " +
                           quoted_list(names) + ")");
  }

  // Parsing starts at index 1, past the command's name. Most errors show the command's usage; the
  // parser's own usage is passed too, for unrecognized arguments.
  return parse_args(*command, argv, 1, prog_ + " " + command->name(), format_usage(*command),
                    format_help(*command), format_usage());
}

// With no command word, parsing starts at index 0 and the same usage serves both kinds of error.
ParseResult ArgumentParser::parse_options(const Command& options, const std::vector<std::string>& argv) const {
  std::string help = options_usage(options) + "\n";
  if (!description_.empty()) help += description_ + "\n\n";
  help += option_sections(options);
  return parse_args(options, argv, 0, prog_, options_usage(options), help, options_usage(options));
}

std::string ArgumentParser::options_usage(const Command& options) const {
  return usage_line(prog_, usage_parts(options));
}

// Walks the tokens once from left to right. A bad value ends the parse at once, while missing and
// unrecognized arguments are reported after the loop, missing ones first. `first` is the index of
// the first token to read.
ParseResult ArgumentParser::parse_args(const Command& command, const std::vector<std::string>& argv, std::size_t first,
                                       const std::string& prog, const std::string& usage, const std::string& help,
                                       const std::string& top_usage) const {
  auto fail = [&](const std::string& message) { return usage_error(usage, prog, message); };

  ParseResult result;
  result.args.command = command.name();
  // Defaults go in before any token is read and pass through neither convert nor the choices
  // check.
  for (const auto& o : command.options()) result.args.set(dest_of(o), o.default_value);
  // Options are told apart by address, here and in the check for missing ones, so the command's
  // option list must stay unchanged during the parse.
  std::vector<const Option*> seen;
  std::vector<std::string> unrecognized;
  std::vector<const Option*> positionals;
  for (const auto& o : command.options()) {
    if (o.positional()) positionals.push_back(&o);
  }
  std::size_t next_positional = 0;

  // Converts and checks a text value; the reason of a refusal, or nullopt.
  auto store_text = [&](const Option& option, std::string value) -> std::optional<std::string> {
    const std::string name = "argument " + error_name(option) + ": ";
    // Conversion comes first, so the choices are compared with the converted text. An
    // ArgumentTypeError becomes a usage error; any other exception leaves the parser.
    if (option.convert) {
      try {
        value = option.convert(value);
      } catch (const ArgumentTypeError& e) {
        return name + e.what();
      }
    }
    if (!option.choices.empty() &&
        std::find(option.choices.begin(), option.choices.end(), value) == option.choices.end()) {
      return name + "invalid choice: " + text::py_repr(value) + " (choose from " + quoted_list(option.choices) + ")";
    }
    // Append collects the value of each occurrence; for the other kinds a repeated option keeps
    // its last value.
    if (option.kind == OptionKind::Append) {
      result.args.append(dest_of(option), value);
    } else {
      result.args.set(dest_of(option), value);
    }
    return std::nullopt;
  };

  for (std::size_t i = first; i < argv.size(); ++i) {
    const std::string& token = argv[i];
    // Help ends the parse with status 0 without checking required arguments, but an error in an
    // earlier token wins: in "--path -h", a text option "--path" fails first because "-h" is not
    // taken as its value.
    if (token == "-h" || token == "--help") return ParseResult{.exit_status = 0, .out = help};
    if (!looks_like_option(token)) {
      // A surplus bare argument is noted instead of failing here, so that a bad value or a missing
      // argument is reported before it.
      if (next_positional == positionals.size()) {
        unrecognized.push_back(token);
        continue;
      }
      const Option& option = *positionals[next_positional++];
      seen.push_back(&option);
      if (auto refusal = store_text(option, token)) return fail(*refusal);
      continue;
    }
    const bool is_long = token.rfind("--", 0) == 0;
    // Only long options split at '=', and at the first one: "--set=a=b" gives the flag "--set" and
    // the value "a=b". "--path=" gives an empty value, which counts as given, while "-o=x" is
    // looked up whole.
    const auto eq = is_long ? token.find('=') : std::string::npos;
    const std::string flag = token.substr(0, eq);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = token.substr(eq + 1);
    const Option* option = nullptr;
    for (const auto& o : command.options()) {
      // Spellings must match exactly; a shortened flag is not completed. An empty short_flag
      // cannot match, because a token that gets here has at least two characters.
      if (!o.positional() && flag != "--" && (o.flag == flag || o.short_flag == flag)) option = &o;
    }
    if (!option) {
      unrecognized.push_back(token);
      continue;
    }
    const std::string name = "argument " + error_name(*option) + ": ";
    const std::string dest = dest_of(*option);
    seen.push_back(option);

    if (option->kind == OptionKind::Flag) {
      if (inline_value) return fail(name + "ignored explicit argument " + text::py_repr(*inline_value));
      result.args.set(dest, true);
      continue;
    }
    std::string value;
    // A value after '=' is taken as it stands, so "--path=-x" passes "-x". Otherwise the next
    // token is used unless it looks like an option, and ++i keeps the loop from reading it again.
    // An OptionalText option also takes a following bare token, ahead of any positional still
    // waiting.
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < argv.size() && !looks_like_option(argv[i + 1])) {
      value = argv[++i];
    } else if (option->kind == OptionKind::OptionalText) {
      // An empty const_value stands for "no value", as argparse's const=None.
      result.args.set(dest, option->const_value.empty() ? Value{} : Value{option->const_value});
      continue;
    } else {
      return fail(name + "expected one argument");
    }
    // Integers are stored as numbers and skip store_text, so convert and choices do not apply to
    // them.
    if (option->kind == OptionKind::Integer) {
      const auto number = parse_integer(value);
      if (!number) return fail(name + integer_refusal(value));
      result.args.set(dest, *number);
      continue;
    }
    if (auto refusal = store_text(*option, value)) return fail(*refusal);
  }

  std::vector<std::string> missing;
  for (const auto& o : command.options()) {
    // Tests what was given on the command line, not what the Namespace holds, so a default does
    // not satisfy a required option.
    if (o.required && std::find(seen.begin(), seen.end(), &o) == seen.end()) {
      missing.push_back(o.positional() ? dest_of(o) : error_name(o));
    }
  }
  if (!missing.empty()) return fail("the following arguments are required: " + text::join(missing, ", "));
  if (!unrecognized.empty()) {
    // Uses the outer usage and the bare program name, unlike `fail`, which names the command as
    // well.
    return usage_error(top_usage, prog_, "unrecognized arguments: " + text::join(unrecognized, " "));
  }
  return result;
}

}  // namespace tovik::util::argparse
