#pragma once
// Tests that need the cl100k_base ranks skip, with the reason, when scripts/setup
// has not installed them.

#include "tovik/infer/cl100k.h"

#include <gtest/gtest.h>

#include <filesystem>

#define TOVIK_SKIP_WITHOUT_CL100K()                                                              \
  do {                                                                                           \
    if (!std::filesystem::exists(::tovik::infer::Cl100kEncoding::default_ranks_path())) {       \
      GTEST_SKIP() << "cl100k_base ranks absent at "                                             \
                   << ::tovik::infer::Cl100kEncoding::default_ranks_path() << " (run scripts/setup)"; \
    }                                                                                            \
  } while (0)
