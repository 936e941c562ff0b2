#pragma once
// Whether the embedding model an axis run writes with can be had, asked before
// the run writes anything: a model that cannot embed must not leave behind a
// store, a registered project or staged files.

#include "tovik/config/axes.h"

namespace tovik::cli {

// Puts the files of the embedding model of `axis` (as the settings configure
// it) on disk, fetching the missing ones. When they cannot be had, logs one
// line naming the model, its folder and every remedy, and ends the run with
// status 2 (ExitRequest).
void require_embedding_model(const config::Axis& axis);

}  // namespace tovik::cli
