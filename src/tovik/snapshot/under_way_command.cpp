/*
 * Turns a drop, reset or flush into the one command line that finishes it, and such a line back
 * into a value. The factories settle which command applies, line() writes it, and the message
 * methods wrap that text. read() picks words by position, rebuilds a value through the same
 * factories and accepts it only if line() gives the same text again. So the word order in line()
 * and the indexes in read() must change together.
 */
#include "tovik/snapshot/under_way_command.h"

#include <algorithm>
#include <vector>

#include "tovik/config/axes.h"
#include "tovik/config/registry.h"
#include "tovik/util/text.h"

namespace tovik::snapshot {
namespace {

// The server's tool, as its call is written: its name and its arguments.
std::string tool_call(const UnderWay& run) { return "flush_axis {\"axis\": \"" + run.axis + "\"}"; }

std::string server_line(const UnderWay& run) {
  return "tovik-server --project " + run.project + " --env " + run.environment;
}

// A RegistryError from the registry's own check means no; other exceptions pass through.
bool is_slug(std::string_view text, bool environment) {
  try {
    if (environment) {
      config::validate_environment(std::string(text));
    } else {
      config::validate_slug(std::string(text));
    }
    return true;
  } catch (const config::RegistryError&) {
    return false;
  }
}

// Whether tovik-admin flush takes the axis: a prose axis.
bool admin_flushes(std::string_view axis) {
  return std::any_of(config::PROSE_AXES.begin(), config::PROSE_AXES.end(),
                     [axis](const config::Axis& each) { return each.name == axis; });
}

// Splits at each single space and knows no quoting: two spaces in a row give an empty word, a
// trailing space adds none. The views point into the caller's text.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const auto space = line.find(' ');
    words.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return words;
}

}  // namespace

UnderWay UnderWay::drop(std::string project, std::string environment) {
  return {.command = Command::DropProject, .project = std::move(project), .environment = std::move(environment)};
}

UnderWay UnderWay::reset(std::string project, std::string environment) {
  return {.command = Command::Reset, .project = std::move(project), .environment = std::move(environment)};
}

UnderWay UnderWay::flush(std::string project, std::string environment, std::string axis, bool with_graph) {
  if (!admin_flushes(axis)) {
    // with_graph stays false even if the caller passed true: this command's line has no place for
    // it, so read() could not give it back.
    return {.command = Command::FlushAxis,
            .project = std::move(project),
            .environment = std::move(environment),
            .axis = std::move(axis)};
  }
  return {.command = Command::Flush,
          .project = std::move(project),
          .environment = std::move(environment),
          .axis = std::move(axis),
          .with_graph = with_graph};
}

// Stored records hold this text, so after a change of wording read() rejects the older ones and
// command_under_way refuses them as unreadable.
std::string UnderWay::line() const {
  switch (command) {
    case Command::DropProject:
      return "tovik-admin drop-project " + project + (environment.empty() ? "" : " --env " + environment);
    case Command::Reset:
      return "tovik-admin reset " + project + " --env " + environment + " --confirm";
    case Command::Flush:
      return "tovik-admin flush " + project + " --axis " + axis + " --env " + environment +
             (with_graph ? " --with-graph" : "");
    case Command::FlushAxis:
      return tool_call(*this) + " via " + server_line(*this);
  }
  return {};
}

std::string UnderWay::named() const {
  if (command != Command::FlushAxis) return "`" + line() + "`";
  return "the server's `" + tool_call(*this) + "` of " + project + "/" + environment;
}

std::string UnderWay::again() const {
  if (command != Command::FlushAxis) return "run `" + line() + "` again";
  return "call `" + tool_call(*this) + "` again through `" + server_line(*this) + "` (an admin's session)";
}

std::string UnderWay::stays_held() const {
  return "project " + util::text::py_repr(project) + " stays held by this run: every other write of it, in any "
         "replica, is refused until you " + again() + ", which finishes it";
}

std::optional<UnderWay> UnderWay::read(std::string_view line, std::string_view project) {
  const auto words = words_of(line);
  // A word past the end reads as empty, so short lines need no length check; for drop-project
  // without --env that gives the empty environment meant.
  const auto word = [&words](std::size_t i) { return i < words.size() ? std::string(words[i]) : std::string(); };
  std::optional<UnderWay> run;
  if (word(0) == "tovik-admin" && word(1) == "drop-project") {
    run = drop(word(2), word(4));
  } else if (word(0) == "tovik-admin" && word(1) == "reset") {
    run = reset(word(2), word(4));
  } else if (word(0) == "tovik-admin" && word(1) == "flush") {
    run = flush(word(2), word(6), word(4), word(7) == "--with-graph");
  } else if (word(0) == "flush_axis" && words.size() > 2) {
    // flush_axis {"axis": "<axis>"} via tovik-server --project <project> --env <environment>
    std::string axis = word(2);
    // The word is "code"} with its quotes, 7 characters: 4 taken from index 1 leave code.
    if (axis.size() > 3) axis = axis.substr(1, axis.size() - 3);
    run = flush(word(6), word(8), axis);
  }
  // Only the very line this build renders for the blob's project: nothing else is repeated as a command.
  if (!run || run->project != project || run->line() != line || !is_slug(run->project, false)) return std::nullopt;
  if (!run->environment.empty() && !is_slug(run->environment, true)) return std::nullopt;
  // The comparison with line() misses this case: a reset line with two spaces after --env gives an
  // empty word(4) and renders the same again.
  if (run->command != Command::DropProject && run->environment.empty()) return std::nullopt;
  // flush() turns an unknown axis into FlushAxis, whose line also renders the same, so the axis
  // must be looked up here.
  if ((run->command == Command::Flush || run->command == Command::FlushAxis) && config::find_axis(run->axis) == nullptr) {
    return std::nullopt;
  }
  return run;
}

}  // namespace tovik::snapshot
