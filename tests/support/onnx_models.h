#pragma once
// Tiny ONNX models for tests, written by scripts/make_onnx_models.py.

#include <optional>
#include <string>
#include <vector>

namespace tovik::testing {

// Why ONNX models cannot be made or run here (no ONNX Runtime in the build,
// no Python with the onnx package), or nullopt when they can.
std::optional<std::string> onnx_models_unavailable();

// Runs scripts/make_onnx_models.py with `args`; throws std::runtime_error with
// its output when it fails.
void make_onnx_model(const std::vector<std::string>& args);

}  // namespace tovik::testing
