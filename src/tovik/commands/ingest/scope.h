#pragma once
// What every tovik-ingest handler shares: the "tovik" logger, the early exit,
// the parsed arguments, and the way an axis run's scope options reach the
// settings as values (the store guard included).

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "tovik/commands/frame/error_exits.h"
#include "tovik/config/settings.h"
#include "tovik/ingestion/graph_step.h"
#include "tovik/util/argparse.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"

namespace tovik::cli {

using ingestion::INGEST_DEFAULT_EFFORT;
inline constexpr int FULL_WARN_THRESHOLD = 200;
// Warnings of one kind written in full before the rest are only counted.
inline constexpr std::size_t REPEATED_WARNINGS_SHOWN = 3;

using Args = util::argparse::Namespace;

// The command line's own logger, "tovik".
util::log::Logger& logger();

// Ends the command at once with `status`: no later step and no snapshot run.
using commands::ExitRequest;

namespace detail {

// Settings values by field name, winning over the environment and the dotenv files.
using ScopeValues = std::map<std::string, std::string, std::less<>>;

// --project, --env and --persist-dir as settings values (those given). A
// --persist-dir that names another store than the one the settings chain
// configures ends the run with status 2 (ExitRequest) before anything is read
// or written. Nothing is written into the process environment.
ScopeValues _scope_values(const Args& args);

// Records the store location in <home>/.env when missing, loads the settings
// with the run's scope values and warns when the store is new.
config::Settings _settings_for(const Args& args);

}  // namespace detail

// An axis run's source folder and where it came from.
struct SourceFolder {
  std::filesystem::path path{};
  bool from_option = false;  // --path; otherwise the setting
  std::string setting{};     // the variable of the default, e.g. "TOVIK_SPECS_SOURCE_DIR"
};

// Ends the run with status 1 when `folder` is not an existing folder (a person
// must fix it; under `all` no later axis runs): one error line of `message`,
// the path, whether it is missing or not a folder, and the option or setting
// that supplied it.
void require_folder(const SourceFolder& folder, const std::string& message);

// The folder `path` leads to, opened once and following no link: a folder handed open (a path
// through a held folder, as a sync hands it) as it is, any other by its resolved path. Ends the run
// with status 1 when it cannot be opened (one error line of `message` and the path).
util::fs::OpenFolder open_source_folder(const std::filesystem::path& path, const std::string& message);

// The run's folder, opened as open_source_folder opens it. When the caller that checked the folder
// given with --path named the identity of the one it opened (config::INGEST_SOURCE_IDENTITY_ENV, set
// by the server's ingest_path), another folder at that path ends the run with status 1 before
// anything is read, converted or registered.
util::fs::OpenFolder open_run_folder(const SourceFolder& folder, const std::string& message);

}  // namespace tovik::cli
