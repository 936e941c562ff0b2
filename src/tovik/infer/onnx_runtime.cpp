/*
 * Answers from the TOVIK_HAVE_ONNXRUNTIME macro, so the result is fixed at compile time.
 */
#include "tovik/infer/onnx_runtime.h"

namespace tovik::infer {

bool onnx_runtime_available() noexcept {
#ifdef TOVIK_HAVE_ONNXRUNTIME
  return true;
#else
  return false;
#endif
}

}  // namespace tovik::infer
