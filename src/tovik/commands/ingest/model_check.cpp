/*
 * Loads the settings afresh on each call and turns only ModelUnavailableError into a logged line
 * and status 2; other errors pass through to the caller.
 */
#include "tovik/commands/ingest/model_check.h"

#include "tovik/commands/ingest/scope.h"
#include "tovik/embedders/build_embedder.h"

namespace tovik::cli {

void require_embedding_model(const config::Axis& axis) {
  const config::Settings settings = config::load_settings();
  try {
    embedders::require_available(config::embed_model_of(settings, axis));
  } catch (const infer::ModelUnavailableError& e) {
    logger().error("%s", std::string(e.what()));
    throw ExitRequest(2);
  }
}

}  // namespace tovik::cli
