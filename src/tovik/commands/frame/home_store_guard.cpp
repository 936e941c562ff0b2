/*
 * Loads the settings, asks whether their store folder belongs to another home, and acts on the
 * answer. Both public functions share stray_record(), where nullopt means either nothing stray or
 * unreadable settings, so neither can tell the two apart. One warns or throws; the other only
 * returns the text.
 */
#include "tovik/commands/frame/home_store_guard.h"

#include <exception>

#include "tovik/commands/frame/error_exits.h"
#include "tovik/config/home_store.h"
#include "tovik/config/settings.h"

namespace tovik::commands {
namespace {

std::optional<config::StrayStoreRecord> stray_record() {
  try {
    return config::stray_store_record(config::load_settings().persist_dir);
  } catch (const std::exception&) {
    return std::nullopt;  // the command's own load of its settings fails with the message that matters
  }
}

}  // namespace

void guard_home_store(util::log::Logger& logger, StoreUse use, std::string_view command) {
  // Returns before the settings are loaded, so a command that declares None does not depend on
  // them.
  if (use == StoreUse::None) return;
  const std::optional<config::StrayStoreRecord> record = stray_record();
  if (!record) return;
  if (use == StoreUse::Reads) {
    logger.warning("%s", config::stray_store_warning(*record));
    return;
  }
  logger.error("%s", config::stray_store_refusal(*record, command));
  throw ExitRequest(2);
}

std::optional<std::string> home_store_refusal(std::string_view command) {
  const std::optional<config::StrayStoreRecord> record = stray_record();
  if (!record) return std::nullopt;
  return config::stray_store_refusal(*record, command);
}

}  // namespace tovik::commands
