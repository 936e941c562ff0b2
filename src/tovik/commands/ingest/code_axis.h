#pragma once
// The `code` sub-command: a source tree read in place (no conversion, no
// staging) into the code collection, incrementally by the code manifest, in
// full with a manifest checkpoint every CODE_BATCH documents, or with an
// agentic runner that adds one model summary per file.

#include "tovik/commands/ingest/scope.h"

namespace tovik::cli {

inline constexpr std::size_t CODE_BATCH = 100;

namespace detail {

int _cmd_code(const Args& args);

}  // namespace detail

}  // namespace tovik::cli
