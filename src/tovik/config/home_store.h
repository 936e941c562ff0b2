#pragma once

// A home whose dotenv file sends the store to another home's folder. The
// first command records the absolute store folder in <home>/.env, so a home
// copied or moved with that file keeps naming the original's store: every
// command of the copy would read and write the original, and a reset of the
// copy would wipe it. The sign of that state is a home that holds a "data"
// folder of its own while its record, the line that decides the store, names
// a folder outside the home. A store simply configured elsewhere (no "data"
// folder in the home) is not that state. Removing the home's own store is
// offered only while the recorded folder holds a registry with every project
// the own store holds: after a move the original is gone, or a run with the
// old home made a new store there, and the home's own store holds the only
// copy of its projects, so the messages offer only the way that keeps it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::config {

// What the recorded folder holds.
enum class RecordedStore {
  HoldsRegistry,  // a projects.json: a store of its own
  NoRegistry,     // a folder without one
  Missing,        // nothing
};

struct StrayStoreRecord {
  std::filesystem::path home;
  std::filesystem::path env_file;   // <home>/.env
  std::size_t line = 0;             // 1-based line of the record in env_file
  std::string assignment;           // the record as read, e.g. "TOVIK_PERSIST_DIR=/old/home/data"
  std::filesystem::path recorded;   // the folder it names, absolute
  std::filesystem::path own_store;  // <home>/data
  RecordedStore recorded_holds = RecordedStore::HoldsRegistry;
  // While the recorded folder holds a registry: the slugs of the projects the home's own store
  // holds and the recorded one does not, whose only copy removing the own store would delete;
  // nullopt when either registry cannot be read.
  std::optional<std::vector<std::string>> only_in_own = std::vector<std::string>{};
};

// The home's store record when it is in that state, given the store folder
// the settings resolve (`store_in_use`): the record names that folder, the
// folder lies outside the home, and the home holds a "data" folder. nullopt
// otherwise, also when the environment or another dotenv file decides the
// store. Folders are compared with links resolved. Throws what
// read_assignments throws for a dotenv file that cannot be read.
std::optional<StrayStoreRecord> stray_store_record(const std::filesystem::path& store_in_use);

// One line for a command that goes on: both folders and the ways out (both,
// or only the one to the home's own store when removing it is not offered).
std::string stray_store_warning(const StrayStoreRecord& record);

// One line for `command`, refused in that state: what it would have acted
// on, and the ways out as above.
std::string stray_store_refusal(const StrayStoreRecord& record, std::string_view command);

}  // namespace tovik::config
