#pragma once
// Whole collections for the maintenance commands (flush, drop, reindex): the
// store kind and how it names a collection's table are known only here.

#include <memory>
#include <set>
#include <string>

#include "tovik/core/protocols.h"

namespace tovik::config {
struct Settings;
}

namespace tovik::factory {

// The store of `collection` as it is: its table is opened when it exists and
// never created (so no table gets a guessed width).
std::shared_ptr<core::VectorStore> open_collection(const config::Settings& settings, const std::string& collection);

// Drops the collection's table; false when there was none (or the store kind
// keeps no tables here). Errors propagate.
bool drop_collection(const config::Settings& settings, const std::string& collection);

// The project ids ("001".."999") under which some table of the store holds
// rows, registered or not. Nothing is created to find out.
std::set<std::string> ids_holding_rows(const config::Settings& settings);

}  // namespace tovik::factory
