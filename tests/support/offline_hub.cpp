// Tests never reach the internet: unless a test points HF_ENDPOINT at its own
// loopback hub, model downloads (e.g. a background reranker warm-up) go to a
// closed loopback port and fail at once.
#include "tovik/util/env.h"

namespace {

struct OfflineHub {
  OfflineHub() {
    if (!tovik::util::env::get("HF_ENDPOINT")) tovik::util::env::set("HF_ENDPOINT", "http://127.0.0.1:9");
  }
};

const OfflineHub offline_hub;

}  // namespace
