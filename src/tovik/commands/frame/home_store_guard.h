#pragma once
// The check every command that reads the home's settings passes at its start
// (commands::run makes it, from what the command declares): a copied or moved
// home whose dotenv file still sends the store to another folder
// (config/home_store.h) is named before anything is read, and a command that
// would write that store does not run.

#include <optional>
#include <string>
#include <string_view>

#include "tovik/util/log.h"

namespace tovik::commands {

// What a command does to the store its settings name.
enum class StoreUse {
  None,    // reads no settings (conversion, grants): not checked
  Reads,   // goes on after one warning line
  Writes,  // refused
};

// In that state: for Reads, one warning line through `logger`; for Writes, one
// error line naming `command`, then the command ends with status 2
// (ExitRequest) before it touches anything. Settings or a dotenv file that
// cannot be read skip the check: the command reports them when it loads its
// settings.
void guard_home_store(util::log::Logger& logger, StoreUse use, std::string_view command);

// The line refusing `command` in that state; nullopt otherwise, and when the
// settings or a dotenv file cannot be read. For a step that is skipped while
// its command goes on.
std::optional<std::string> home_store_refusal(std::string_view command);

}  // namespace tovik::commands
