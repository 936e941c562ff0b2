/*
 * Tells a test whether ONNX models can be made and run here, and makes them by running the Python
 * script with the same interpreter that the check probes.
 */
#include "support/onnx_models.h"

#include "support/build_paths.h"
#include "support/time_bounds.h"

#include "tovik/infer/onnx_runtime.h"
#include "tovik/util/process.h"

#include <filesystem>
#include <stdexcept>

namespace tovik::testing {
namespace {

// Debian's interpreter, which has python3-onnx (a PATH python may not).
const char* kPython = "/usr/bin/python3";

std::string script() {
  return (source_dir() / "scripts" / "make_onnx_models.py").string();
}

}  // namespace

std::optional<std::string> onnx_models_unavailable() {
  if (!infer::onnx_runtime_available()) return "built without ONNX Runtime";
  // The probe runs at most once per process and later calls reuse its result; without ONNX Runtime
  // no Python is started.
  static const bool python_has_onnx =
      util::process::run({kPython, "-c", "import onnx, numpy"}, {.timeout = std::chrono::seconds(60)}).status == 0;
  if (!python_has_onnx) return "no python3-onnx (run scripts/setup)";
  return std::nullopt;
}

void make_onnx_model(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kPython, script()};
  // Placed after the script's path, these reach the script instead of being read as Python's own
  // options.
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = util::process::run(argv, {.timeout = scaled(std::chrono::seconds(300))});
  if (result.status != 0) throw std::runtime_error("make_onnx_models.py failed: " + result.err);
}

}  // namespace tovik::testing
