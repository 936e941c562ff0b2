/*
 * Turns one command line into one operation on the grant table and an exit status. The parser
 * checks the arguments, a dispatcher picks the handler by sub-command name, and the handlers open
 * the table from the environment when they need it, so no store is kept between calls. The
 * handlers that write grants check projects and scope before they open the table or touch a key.
 * Raw API keys are hashed before they reach the store or the resolver. Bad values and a missing
 * backend end the run by throwing an exit request with a status, which unwinds to the frame that
 * main sets up.
 */
#include "tovik/commands/authz/cli.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

#include "tovik/authz/config.h"
#include "tovik/authz/grant.h"
#include "tovik/authz/resolver.h"
#include "tovik/authz/service.h"
#include "tovik/authz/table_store.h"
#include "tovik/commands/authz/admin_page.h"
#include "tovik/commands/frame/entry.h"
#include "tovik/commands/frame/error_exits.h"
#include "tovik/util/argparse.h"
#include "tovik/util/env.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

namespace tovik::authz::cli {
namespace {

namespace ap = util::argparse;

util::log::Logger& cli_logger() { return util::log::get_logger("tovik.authz"); }

// Option names here must stay in step with the handlers, which dereference the parsed values
// without checking. That holds because each such option is required, positional or has a default;
// a new optional one without a default needs a check, as cmd_show does for --key.
ap::ArgumentParser build_parser() {
  ap::ArgumentParser parser("tovik-authz", "Manage the multi-tenant authz map (F27).");
  const auto grant_flags = [](ap::Command& command) {
    command.add({.flag = "--projects", .help = "'*' or comma list, e.g. projA,projB", .required = true});
    command.add({.flag = "--scope", .choices = {std::string(READ), std::string(ADMIN)}, .required = true});
    // Leaving --zones out grants every zone, so a narrower grant has to name its zones.
    command.add({.flag = "--zones", .help = "'*' or comma list of axes", .default_value = std::string("*")});
    command.add({.flag = "--disabled", .kind = ap::OptionKind::Flag});
    command.add({.flag = "--note", .default_value = std::string()});
  };
  const std::string key_help = " ('-' reads it from standard input)";
  parser.add_command("list", "List all grants.");
  // Held by reference so that the arguments are added to the parser's own command and not to a
  // copy.
  auto& set_group = parser.add_command("set-group", "Upsert a group\u2192projects grant (the base).");
  set_group.add({.flag = "group", .kind = ap::OptionKind::Positional});
  grant_flags(set_group);
  auto& set_user = parser.add_command("set-user", "Upsert a per-user override grant.");
  set_user.add({.flag = "subject", .kind = ap::OptionKind::Positional});
  grant_flags(set_user);
  auto& add_key = parser.add_command("add-key", "Generate a new API key (prints once) and store its hash.");
  add_key.add({.flag = "--label", .default_value = std::string()});
  grant_flags(add_key);
  auto& register_key = parser.add_command("register-key", "Store the hash of an EXISTING API key.");
  register_key.add({.flag = "--key", .help = "The key" + key_help + ".", .required = true});
  register_key.add({.flag = "--label", .default_value = std::string()});
  grant_flags(register_key);
  // The row a sub-command acts on, named as `list` shows it (or by the raw key of an apikey row).
  const auto row_arguments = [&key_help](ap::Command& command) {
    // The same three kinds that the set and key commands write, so every row made here can be
    // named again for remove, disable or enable.
    command.add({.flag = "kind", .kind = ap::OptionKind::Positional, .choices = {"group", "user", "apikey"}});
    command.add({.flag = "key",
                 .help = "group-id | subject | sha256(key) (or raw key with --raw-key" + key_help + ")",
                 .kind = ap::OptionKind::Positional});
    command.add({.flag = "--raw-key", .help = "Treat key as a raw apikey and hash it.", .kind = ap::OptionKind::Flag});
  };
  row_arguments(parser.add_command("remove", "Delete a grant row."));
  auto& show = parser.add_command("show", "Compute a caller's effective permissions.");
  show.add({.flag = "--subject"});
  show.add({.flag = "--group", .help = "Repeatable.", .kind = ap::OptionKind::Append});
  show.add({.flag = "--key", .help = "Raw API key to resolve" + key_help + "."});
  auto& serve = parser.add_command("serve", "Local (127.0.0.1) admin UI for key management (B4).");
  serve.add({.flag = "--port", .kind = ap::OptionKind::Integer, .default_value = 8765LL});
  row_arguments(parser.add_command("disable", "Disable a grant row; it stays in the table and counts for nothing."));
  row_arguments(parser.add_command("enable", "Enable a disabled grant row again."));
  return parser;
}

// A raw key from the command line, or from the first line of standard input
// when given as "-" (so it stays out of shell history and the process list).
std::string raw_key(const std::string& given) {
  // Nothing was given, so there is nothing to warn about and standard input is left unread.
  if (given.empty()) return given;
  if (given != "-") {
    cli_logger().warning("warning: a key on the command line can stay in shell history and the process list; "
                     "give '-' to read it from standard input.");
    return given;
  }
  // If the input ends at once, the line stays empty and an empty key is returned.
  std::string line;
  std::getline(std::cin, line);
  // Input with Windows line ends leaves a carriage return after getline. Kept, it would become
  // part of the key and change its hash, so the row would not match the real key.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The name recorded as updated_by on written rows. USERNAME is tried before USER, a variable set
// to nothing counts as unset, and the program name stands in when neither gives a name.
std::string who() {
  for (const char* name : {"USERNAME", "USER"}) {
    const auto value = util::env::get(name);
    if (value && !value->empty()) return *value;
  }
  return "tovik-authz";
}

// Returns only when both values are usable; otherwise it prints the reason and ends the run with
// status 1. Projects made of blanks alone count as missing, which the parser's required check does
// not catch.
void validate(const std::string& projects, const std::string& scope) {
  if (scope != READ && scope != ADMIN) {
    std::cerr << "scope must be '" << READ << "' or '" << ADMIN << "', got " << util::text::py_repr(scope) << "\n";
    throw commands::ExitRequest(1);
  }
  if (util::text::strip(projects).empty()) {
    std::cerr << "--projects is required (use '*' for all)\n";
    throw commands::ExitRequest(1);
  }
}

// Never returns null: without a configured backend it logs what to set and ends the run with
// status 2.
std::unique_ptr<TableAuthzStore> open() {
  const AuthzConfig cfg = AuthzConfig::from_env();
  if (!cfg.has_backend()) {
    cli_logger().error(
        "Set TOVIK_AUTHZ_ACCOUNT_URL or TOVIK_AUTHZ_CONNECTION_STRING (and optionally TOVIK_AUTHZ_TABLE, default "
        "'tovikauthz').");
    throw commands::ExitRequest(2);
  }
  return std::make_unique<TableAuthzStore>(cfg);
}

// The set is already sorted, so the same grant prints the same way each time.
std::string list_form(const std::set<std::string>& names) {
  return util::text::py_list_repr(std::vector<std::string>(names.begin(), names.end()));
}

// Width is counted in code points, not bytes, so names with accents still line up. "user" at width
// 7 gets three blanks; text that is already as wide or wider is returned whole, never cut.
std::string padded(const std::string& text, std::size_t width) {
  const std::size_t length = util::text::cp_length(text);
  return length >= width ? text : text + std::string(width - length, ' ');
}

// Enabled and note are parameters because the callers differ: set-group and set-user pass --note,
// while the key commands pass their --label to be stored as the note.
GrantRow row_of(const ap::Namespace& args, bool enabled, std::string note) {
  return GrantRow{.projects = *args.text("projects"),
                  .scope = *args.text("scope"),
                  .zones = *args.text("zones"),
                  .enabled = enabled,
                  .updated_by = who(),
                  .note = std::move(note)};
}

// Shared by set-group and set-user, which differ only in the kind. The confirmation is printed
// after put returns, so a put that throws prints no success line.
int cmd_put(const ap::Namespace& args, const std::string& kind, const std::string& key) {
  validate(*args.text("projects"), *args.text("scope"));
  const bool disabled = args.flag("disabled");
  // The store from open() is a temporary that lives to the end of this statement, long enough for
  // the call.
  open()->put(kind, key, row_of(args, !disabled, *args.text("note")));
  std::cout << (disabled ? "disabled" : "set") << " " << kind << " " << util::text::py_repr(key)
            << ": projects=" << *args.text("projects") << " scope=" << *args.text("scope")
            << " zones=" << *args.text("zones") << "\n";
  return 0;
}

int cmd_list() {
  auto grants = open()->load_all();
  // Orders by kind, then by key within a kind: ("apikey", "z") comes before ("group", "a").
  std::sort(grants.begin(), grants.end(),
            [](const Grant& a, const Grant& b) { return std::tie(a.kind, a.key) < std::tie(b.kind, b.key); });
  for (const auto& g : grants) {
    std::cout << padded(g.kind, 7) << " " << padded(g.key, 40) << " projects=" << list_form(g.projects)
              << " scope=" << g.scope << " zones=" << list_form(g.zones) << (g.enabled ? "" : " (disabled)") << "\n";
  }
  return 0;
}

// " (disabled)" when the row was written disabled, as `list` marks it.
std::string disabled_mark(const ap::Namespace& args) { return args.flag("disabled") ? " (disabled)" : ""; }

// Only the hash goes into the table, so the key printed here cannot be read back later. Printing
// after put means that a key is not handed out when storing it threw.
int cmd_add_key(const ap::Namespace& args) {
  validate(*args.text("projects"), *args.text("scope"));
  const std::string key = new_key();
  const std::string label = *args.text("label");
  open()->put("apikey", hash_key(key), row_of(args, !args.flag("disabled"), label));
  std::cout << "API key created \u2014 store it now, it is NOT recoverable:\n"
            << "  " << key << "\n"
            << "(label=" << util::text::py_repr(label) << " projects=" << *args.text("projects")
            << " scope=" << *args.text("scope") << ")" << disabled_mark(args) << "\n";
  return 0;
}

int cmd_register_key(const ap::Namespace& args) {
  // Checked first, so a bad scope or project list ends the run before a key is read from standard
  // input.
  validate(*args.text("projects"), *args.text("scope"));
  const std::string key = raw_key(*args.text("key"));
  open()->put("apikey", hash_key(key), row_of(args, !args.flag("disabled"), *args.text("label")));
  std::cout << "registered existing key (hash stored): projects=" << *args.text("projects")
            << " scope=" << *args.text("scope") << disabled_mark(args) << "\n";
  return 0;
}

// The (kind, row key) the arguments name: the hash of a raw key with --raw-key on an apikey row.
std::pair<std::string, std::string> row_named(const ap::Namespace& args) {
  const std::string kind = *args.text("kind");
  std::string key = *args.text("key");
  // The key must go through the same hash_key as when the row was written, or the row is not
  // found. For group and user rows --raw-key has no effect, and without the flag the key is used
  // as typed, even "-".
  if (kind == "apikey" && args.flag("raw_key")) key = hash_key(raw_key(key));
  return {kind, key};
}

int cmd_remove(const ap::Namespace& args) {
  const auto [kind, key] = row_named(args);
  const bool existed = open()->remove(kind, key);
  // Flushed so that this line appears before the warning on the error stream when both go to one
  // terminal.
  std::cout << "removed " << kind << " " << util::text::py_repr(key) << "\n" << std::flush;
  // A mistyped revocation must not read as done.
  if (!existed) {
    std::cerr << "warning: there was no " << kind << " row " << util::text::py_repr(key)
              << ", so nothing was removed; `tovik-authz list` shows the rows.\n";
  }
  return 0;
}

// enable / disable: the row keeps its projects, scope, zones and note.
int cmd_set_enabled(const ap::Namespace& args, bool enabled) {
  const auto [kind, key] = row_named(args);
  // A false result means that no such row exists; the run then ends with status 1, whereas remove
  // ends with 0 in that case.
  if (!open()->set_enabled(kind, key, enabled, who())) {
    std::cerr << "no " << kind << " row " << util::text::py_repr(key) << "\n";
    return 1;
  }
  std::cout << (enabled ? "enabled " : "disabled ") << kind << " " << util::text::py_repr(key) << "\n";
  return 0;
}

// Resolves through AuthzResolver rather than reading rows itself. The status is 0 when the caller
// reaches something and 1 when the result is empty, so a script can test access without parsing
// the text.
int cmd_show(const ap::Namespace& args) {
  std::shared_ptr<const GrantStore> store = open();
  AuthzResolver resolver(store, 1);
  std::optional<std::string> hash;
  if (const auto key = args.text("key")) {
    const std::string raw = raw_key(*key);
    // An empty key leaves the hash unset, so the caller is resolved as one without a key and not
    // by the hash of an empty string.
    if (!raw.empty()) hash = hash_key(raw);
  }
  const Effective eff = resolver.resolve(hash, args.text("subject"), args.texts("group"));
  std::cout << "effective permissions:\n"
            << "  projects: " << (eff.is_empty() ? std::string("NONE (denied)") : list_form(eff.projects)) << "\n"
            << "  zones:    " << list_form(eff.zones) << "\n"
            << "  admin:    " << (eff.admin ? "True" : "False") << "\n";
  return eff.is_empty() ? 1 : 0;
}

int dispatch(const ap::Namespace& args) {
  const std::string& command = args.command;
  if (command == "list") return cmd_list();
  if (command == "set-group") return cmd_put(args, "group", *args.text("group"));
  if (command == "set-user") return cmd_put(args, "user", *args.text("subject"));
  if (command == "add-key") return cmd_add_key(args);
  if (command == "register-key") return cmd_register_key(args);
  if (command == "remove") return cmd_remove(args);
  if (command == "disable") return cmd_set_enabled(args, false);
  if (command == "enable") return cmd_set_enabled(args, true);
  if (command == "show") return cmd_show(args);
  // Reached by elimination, for serve alone. A new sub-command needs its own branch above, or it
  // would fall through to here and read a port it does not define.
  return serve(static_cast<int>(*args.integer("port")));
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  util::log::configure(util::log::Level::Info, util::log::Format::Bare);
  // the storage layer's per-request lines stay out of an operator's terminal
  util::log::get_logger("tovik.azure").set_level(util::log::Level::Warning);
  const auto parsed = build_parser().parse(argv);
  // Parsing can already settle the run, as with a usage error; its status is returned before any
  // handler starts.
  if (const auto status = commands::parse_end(parsed)) return *status;
  return commands::run({.program = "tovik-authz", .logger = cli_logger()}, [&] { return dispatch(parsed.args); });
}

}  // namespace tovik::authz::cli
