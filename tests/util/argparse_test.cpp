/*
 * Checks the command-line parser through whole parses: a test builds a parser, hands it an
 * argument list and looks at the exit status, the two output texts and the typed values. An unset
 * exit status means the values can be used, 0 that help was asked for, and 2 a usage error. Much
 * of the expected text is matched literally, so a change of wording or spacing in the parser shows
 * up here.
 */
#include "tovik/util/argparse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ap = tovik::util::argparse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Nothing in run is required, so its cases can leave out any option. Values are looked up by the
// flag without its leading dashes and with inner hyphens as underscores: --root-id is read as
// root_id.
ap::ArgumentParser demo_parser() {
  ap::ArgumentParser parser("tool", "A demo tool.");
  auto& run = parser.add_command("run", "Run something.");
  run.add({.flag = "--path", .help = "Where."});
  run.add({.flag = "--project", .help = "Slug.", .convert = [](const std::string& v) {
             if (v != "ok") throw ap::ArgumentTypeError("Invalid slug '" + v + "'");
             return v;
           }});
  run.add({.flag = "--full", .help = "Everything.", .kind = ap::OptionKind::Flag});
  run.add({.flag = "--agentic", .help = "Model.", .metavar = "MODEL", .kind = ap::OptionKind::OptionalText,
           .const_value = "gpt-5-mini"});
  run.add({.flag = "--hidden-one", .hidden = true});
  auto& link = parser.add_command("link", "Link a source.");
  link.add({.flag = "--root-id", .kind = ap::OptionKind::Integer, .required = true});
  link.add({.flag = "--interval", .kind = ap::OptionKind::Integer, .default_value = 3600LL});
  link.add({.flag = "--location", .choices = {"cloud", "local"}, .default_value = std::string("cloud")});
  return parser;
}

TEST(ArgParse, ParsesValuesFlagsDefaultsAndOptionalValues) {
  const auto parser = demo_parser();
  // --agentic is followed by another flag, so it has no value of its own and falls back to its
  // const_value, gpt-5-mini. --hidden-one parses like the others; hiding it affects only the help.
  auto r = parser.parse({"run", "--path", "/x", "--full", "--agentic", "--project=ok", "--hidden-one", "h"});
  ASSERT_FALSE(r.exit_status) << r.err;
  EXPECT_EQ(r.args.command, "run");
  EXPECT_EQ(r.args.text("path"), "/x");
  EXPECT_EQ(r.args.text("project"), "ok");
  EXPECT_EQ(r.args.text("agentic"), "gpt-5-mini");
  EXPECT_EQ(r.args.text("hidden_one"), "h");
  EXPECT_TRUE(r.args.flag("full"));
  // interval belongs to link, so its default of 3600 must not show up in a result of run.
  EXPECT_FALSE(r.args.has("interval"));

  r = parser.parse({"run", "--agentic", "copilot"});
  EXPECT_EQ(r.args.text("agentic"), "copilot");
  // The same parser gave true for full in the parse before, so this also shows that nothing
  // carries over from one parse to the next.
  EXPECT_FALSE(r.args.flag("full"));
  EXPECT_EQ(r.args.text("path"), std::nullopt);

  // -1 starts with a dash but is read as the value of --interval, replacing the default 3600;
  // location is left out and gets its default.
  r = parser.parse({"link", "--root-id", "42", "--interval", "-1"});
  ASSERT_FALSE(r.exit_status) << r.err;
  EXPECT_EQ(r.args.integer("root_id"), 42);
  EXPECT_EQ(r.args.integer("interval"), -1);
  EXPECT_EQ(r.args.text("location"), "cloud");
}

TEST(ArgParse, ShortFlagsStandAloneOrBesideTheirLongForm) {
  ap::ArgumentParser parser("tool", "");
  auto& run = parser.add_command("run", "Run.");
  run.add({.flag = "-k", .help = "Cutoff.", .kind = ap::OptionKind::Integer, .default_value = 5LL});
  // The name comes from the long form, so -o r.json is read back as output; -k has no long form
  // and is read back as k.
  run.add({.flag = "--output", .help = "Where.", .short_flag = "-o"});
  auto r = parser.parse({"run", "-k", "3", "-o", "r.json"});
  ASSERT_FALSE(r.exit_status) << r.err;
  EXPECT_EQ(r.args.integer("k"), 3);
  EXPECT_EQ(r.args.text("output"), "r.json");
  EXPECT_EQ(parser.parse({"run", "--output=x"}).args.text("output"), "x");
  EXPECT_EQ(parser.parse({"run", "-x"}).exit_status, 2);
  EXPECT_EQ(parser.parse({"run", "-o"}).exit_status, 2);
  EXPECT_THAT(parser.parse({"run", "--help"}).out, HasSubstr("  -o OUTPUT, --output OUTPUT"));
  EXPECT_THAT(parser.parse({"run", "--help"}).out, HasSubstr("[-k K] [-o OUTPUT]"));
}

TEST(ArgParse, UsageErrorsExitTwoWithTheReason) {
  const auto parser = demo_parser();
  // The prefix tells which level reports the error: a bad or missing argument of a known command
  // says tool run or tool link, an unknown flag or command plain tool. --pat is not taken as short
  // for --path, and its stray value is listed with it. -9223372036854775809 is one below the
  // 64-bit minimum, so it gets the range message, not the invalid int one that x1 gets.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "tool: error: the following arguments are required: command"},
      {{"--project", "ok", "run"}, "tool: error: unrecognized arguments: --project"},
      {{"walk"}, "tool: error: argument command: invalid choice: 'walk' (choose from 'run', 'link')"},
      {{"run", "--project", "BAD"}, "tool run: error: argument --project: Invalid slug 'BAD'"},
      {{"run", "--path"}, "tool run: error: argument --path: expected one argument"},
      {{"run", "--path", "--full"}, "tool run: error: argument --path: expected one argument"},
      {{"run", "--full=yes"}, "tool run: error: argument --full: ignored explicit argument 'yes'"},
      {{"run", "--pat", "x"}, "tool: error: unrecognized arguments: --pat x"},
      {{"link"}, "tool link: error: the following arguments are required: --root-id"},
      {{"link", "--root-id", "x1"}, "tool link: error: argument --root-id: invalid int value: 'x1'"},
      {{"link", "--root-id", "-9223372036854775809"},
       "tool link: error: argument --root-id: int value out of range: '-9223372036854775809' (integers from "
       "-9223372036854775808 to 9223372036854775807)"},
      {{"link", "--root-id", "1", "--location", "moon"},
       "tool link: error: argument --location: invalid choice: 'moon' (choose from 'cloud', 'local')"},
  };
  for (const auto& [argv, message] : cases) {
    const auto r = parser.parse(argv);
    EXPECT_EQ(r.exit_status, 2) << message;
    EXPECT_THAT(r.err, StartsWith("usage: tool"));
    // The newlines on both sides make the message match as a whole line, so extra words before or
    // after it fail the test.
    EXPECT_THAT(r.err, HasSubstr("\n" + message + "\n")) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(ArgParse, HelpGoesToStdoutWithStatusZero) {
  const auto parser = demo_parser();
  auto r = parser.parse({"--help"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, HasSubstr("usage: tool [-h] {run,link} ...\n\nA demo tool.\n"));
  EXPECT_THAT(r.out, HasSubstr("    run                 Run something.\n"));
  r = parser.parse({"run", "-h"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, HasSubstr("usage: tool run [-h] [--path PATH] [--project PROJECT] [--full]"));
  EXPECT_THAT(r.out, HasSubstr("  --agentic [MODEL]     Model.\n"));
  // The word is looked for in the whole help, so the option may appear neither in the usage line
  // nor in the list.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("hidden")));
  r = parser.parse({"link", "--help"});
  // Square brackets mark what may be left out, so the required --root-id stands without them.
  EXPECT_THAT(r.out, HasSubstr("usage: tool link [-h] --root-id ROOT_ID [--interval INTERVAL]"));
  EXPECT_THAT(r.out, HasSubstr("[--location {cloud,local}]"));
}

}  // namespace

namespace {

// The options sit in a Command that is never added to the parser, and parse_options reads the
// arguments against it directly. No command name is expected, so the word extra is unrecognized,
// and the usage line says serve just once.
TEST(ArgParse, ProgramWithoutSubCommands) {
  ap::ArgumentParser parser("serve", "Serves things.");
  ap::Command options("serve", "");
  options.add({.flag = "--port", .help = "Port.", .kind = ap::OptionKind::Integer, .default_value = 8080LL});
  options.add({.flag = "--http", .help = "Over HTTP.", .kind = ap::OptionKind::Flag});

  auto r = parser.parse_options(options, {"--http", "--port", "9000"});
  ASSERT_FALSE(r.exit_status) << r.err;
  EXPECT_TRUE(r.args.flag("http"));
  EXPECT_EQ(r.args.integer("port"), 9000);
  EXPECT_EQ(parser.parse_options(options, {}).args.integer("port"), 8080);

  r = parser.parse_options(options, {"--port", "abc"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "usage: serve [-h] [--port PORT] [--http]\nserve: error: argument --port: invalid int value: 'abc'\n");
  r = parser.parse_options(options, {"extra"});
  EXPECT_EQ(r.err, "usage: serve [-h] [--port PORT] [--http]\nserve: error: unrecognized arguments: extra\n");

  r = parser.parse_options(options, {"-h"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, StartsWith("usage: serve [-h] [--port PORT] [--http]\n\nServes things.\n\noptions:\n"));
  EXPECT_THAT(r.out, HasSubstr("  --http                Over HTTP.\n"));
}

TEST(ArgParse, PositionalsRepeatedOptionsAndADashValue) {
  ap::ArgumentParser parser("tool", "");
  auto& remove = parser.add_command("remove", "Delete.");
  // A Positional is required without saying so: leaving out kind or key is an error below, though
  // neither sets required.
  remove.add({.flag = "kind", .kind = ap::OptionKind::Positional, .choices = {"group", "user"}});
  remove.add({.flag = "key", .help = "Which one.", .kind = ap::OptionKind::Positional});
  remove.add({.flag = "--group", .kind = ap::OptionKind::Append});
  // The positional is already read back as key, so dest stores this option apart from it as raw,
  // which also gives the RAW shown in the help.
  remove.add({.flag = "--key", .dest = "raw"});

  // Options may stand between positionals: once the flags have taken their values, user and k1 are
  // left and fill kind and key in order. A lone dash counts as a value, not as a flag.
  const auto ok = parser.parse({"remove", "--group", "a", "user", "--key", "-", "k1", "--group", "b"});
  ASSERT_FALSE(ok.exit_status) << ok.err;
  EXPECT_EQ(ok.args.text("kind"), "user");
  EXPECT_EQ(ok.args.text("key"), "k1");
  EXPECT_EQ(ok.args.text("raw"), "-");
  EXPECT_EQ(ok.args.texts("group"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(parser.parse({"remove", "group", "k"}).args.texts("group").empty());

  const struct {
    std::vector<std::string> argv;
    std::string error;
  } errors[] = {
      {{"remove", "group"}, "the following arguments are required: key"},
      {{"remove"}, "the following arguments are required: kind, key"},
      {{"remove", "Group", "k"}, "argument kind: invalid choice: 'Group' (choose from 'group', 'user')"},
      {{"remove", "group", "k", "extra"}, "unrecognized arguments: extra"},
  };
  for (const auto& c : errors) {
    const auto r = parser.parse(c.argv);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_THAT(r.err, HasSubstr(c.error));
  }
  const auto help = parser.parse({"remove", "--help"}).out;
  // The usage line puts options before positionals, although kind and key were added first. A
  // positional with choices is shown by its list instead of its name.
  EXPECT_THAT(help, StartsWith("usage: tool remove [-h] [--group GROUP] [--key RAW] {group,user} key\n"));
  EXPECT_THAT(help, HasSubstr("positional arguments:\n  {group,user}\n  key                   Which one.\n"));
}

}  // namespace

namespace {

ap::ArgumentParser positional_parser() {
  ap::ArgumentParser parser("tool", "A demo tool.");
  auto& rename = parser.add_command("rename", "Rename.");
  // A name without dashes makes a positional even when no kind is set. Here required decides: both
  // slugs of rename must be given, while the slug of reset may be left out.
  rename.add({.flag = "old_slug", .required = true});
  rename.add({.flag = "new_slug", .convert = [](const std::string& v) {
                if (v == "Bad") throw ap::ArgumentTypeError("Invalid slug 'Bad'");
                return v;
              },
              .required = true});
  auto& reset = parser.add_command("reset", "Reset.");
  reset.add({.flag = "slug"});
  reset.add({.flag = "--all", .kind = ap::OptionKind::Flag});
  auto& scaffold = parser.add_command("scaffold", "Scaffold.");
  scaffold.add({.flag = "kind", .help = "Kind.", .choices = {"story", "adr"}, .required = true});
  scaffold.add({.flag = "--output", .help = "File.", .short_flag = "-o"});
  return parser;
}

TEST(ArgParse, PositionalsAndShortAliases) {
  const auto parser = positional_parser();
  auto r = parser.parse({"rename", "alpha", "beta"});
  ASSERT_FALSE(r.exit_status) << r.err;
  EXPECT_EQ(r.args.text("old_slug"), "alpha");
  EXPECT_EQ(r.args.text("new_slug"), "beta");

  r = parser.parse({"reset", "--all"});
  ASSERT_FALSE(r.exit_status) << r.err;
  EXPECT_EQ(r.args.text("slug"), std::nullopt);
  EXPECT_EQ(parser.parse({"reset", "demo", "--all"}).args.text("slug"), "demo");

  // -o takes x.md as its value, so adr is the first free word and becomes the kind.
  r = parser.parse({"scaffold", "-o", "x.md", "adr"});
  ASSERT_FALSE(r.exit_status) << r.err;
  EXPECT_EQ(r.args.text("output"), "x.md");
  EXPECT_EQ(r.args.text("kind"), "adr");
  EXPECT_EQ(parser.parse({"scaffold", "story", "--output=y.md"}).args.text("output"), "y.md");

  // Missing positionals are named together in the order they were added, and an option with two
  // spellings is reported with both, as -o/--output. The closing newline in each text checks that
  // the message ends there.
  const std::vector<std::pair<std::vector<std::string>, std::string>> failures = {
      {{"rename", "alpha"}, "error: the following arguments are required: new_slug\n"},
      {{"rename"}, "error: the following arguments are required: old_slug, new_slug\n"},
      {{"rename", "alpha", "Bad"}, "error: argument new_slug: Invalid slug 'Bad'\n"},
      {{"rename", "a", "b", "c"}, "error: unrecognized arguments: c\n"},
      {{"scaffold", "memo"}, "error: argument kind: invalid choice: 'memo' (choose from 'story', 'adr')\n"},
      {{"scaffold", "adr", "-o"}, "error: argument -o/--output: expected one argument\n"},
  };
  for (const auto& [argv, message] : failures) {
    r = parser.parse(argv);
    EXPECT_EQ(r.exit_status, 2) << argv.front();
    EXPECT_THAT(r.err, HasSubstr(message));
  }

  r = parser.parse({"scaffold", "-h"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, StartsWith("usage: tool scaffold [-h] [-o OUTPUT] {story,adr}\n\npositional arguments:\n"
                                "  {story,adr}           Kind.\n\noptions:\n"));
  EXPECT_THAT(r.out, HasSubstr("  -o OUTPUT, --output OUTPUT\n"));
  // An optional positional is shown in brackets, after the flags.
  EXPECT_THAT(parser.parse({"reset", "-h"}).out, StartsWith("usage: tool reset [-h] [--all] [slug]\n"));
}

}  // namespace
