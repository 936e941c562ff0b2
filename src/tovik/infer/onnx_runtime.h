#pragma once
// Whether this build can run ONNX models at all.

namespace tovik::infer {

// False in a build without ONNX Runtime: every ONNX-backed model is then unavailable.
bool onnx_runtime_available() noexcept;

}  // namespace tovik::infer
