#include "tovik/commands/frame/home_store_guard.h"

#include <exception>
#include <optional>
#include <string>

#include "tovik/commands/frame/error_exits.h"
#include "tovik/config/home_store.h"
#include "tovik/config/settings.h"

namespace tovik::commands {

void guard_home_store(util::log::Logger& logger, StoreUse use, std::string_view command) {
  std::optional<config::StrayStoreRecord> record;
  try {
    record = config::stray_store_record(config::load_settings().persist_dir);
  } catch (const std::exception&) {
    return;  // the command's own load of its settings fails with the message that matters
  }
  if (!record) return;
  if (use == StoreUse::Reads) {
    logger.warning("%s", config::stray_store_warning(*record));
    return;
  }
  logger.error("%s", config::stray_store_refusal(*record, command));
  throw ExitRequest(2);
}

}  // namespace tovik::commands
