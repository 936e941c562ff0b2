#pragma once
// One loaded ONNX model and its runs, with ONNX Runtime kept out of the
// header. Runs may be made from several threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tovik::infer {

// The runtime refused a model or a run.
class OnnxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TensorInput {
  std::string name;
  std::vector<std::int64_t> shape;
  std::variant<const std::int64_t*, const float*> data;  // shape's product elements, owned by the caller
};

struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

class OnnxSession {
 public:
  // Loads `model`. Throws OnnxError (or, in a build without the runtime,
  // OnnxError saying so).
  static std::shared_ptr<const OnnxSession> open(const std::filesystem::path& model);

  virtual ~OnnxSession() = default;
  virtual const std::vector<std::string>& input_names() const = 0;
  virtual const std::vector<std::string>& output_names() const = 0;
  bool has_input(const std::string& name) const;

  // Runs the model and returns the named float outputs, in the order asked.
  virtual std::vector<FloatTensor> run(const std::vector<TensorInput>& inputs,
                                       const std::vector<std::string>& outputs) const = 0;
};

}  // namespace tovik::infer
