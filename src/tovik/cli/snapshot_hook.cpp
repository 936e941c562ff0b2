#include "tovik/cli/snapshot_hook.h"

#include <stdexcept>

#include "tovik/util/env.h"
#include "tovik/util/text.h"

namespace tovik::cli {

bool post_ingest_backup() {
  if (!util::text::is_truthy(util::env::get("TOVIK_SNAPSHOT_ENABLED").value_or(""))) return false;
  throw std::runtime_error("TOVIK_SNAPSHOT_ENABLED is set, but this installation has no snapshot layer");
}

}  // namespace tovik::cli
