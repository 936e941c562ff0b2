#pragma once
// The check each command that reads the home's settings makes at its start:
// a copied or moved home whose dotenv file still sends the store to the
// original's folder (config/home_store.h) is named before anything is read,
// and a command that would destroy what that store holds does not run.

#include <string_view>

#include "tovik/util/log.h"

namespace tovik::commands {

enum class StoreUse {
  Reads,     // goes on after one warning line
  Destroys,  // refused
};

// In that state: for Reads, one warning line through `logger`; for Destroys,
// one error line naming `command`, then the command ends with status 2
// (ExitRequest) before it touches anything. Settings or a dotenv file that
// cannot be read skip the check: the command reports them when it loads its
// settings.
void guard_home_store(util::log::Logger& logger, StoreUse use, std::string_view command = {});

}  // namespace tovik::commands
