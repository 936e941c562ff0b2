/*
 * Loads ONNX models through ONNX Runtime and runs them behind the OnnxSession interface. Which
 * open() exists depends on TOVIK_HAVE_ONNXRUNTIME: one builds an OrtSession, the other throws. An
 * OrtSession reads the model's input and output names once while loading, and a run wraps the
 * caller's buffers as tensors, then copies the results out. Runtime exceptions leave loading and
 * runs as OnnxError, so callers need no runtime types.
 */
#include "tovik/infer/onnx_session.h"

#include <algorithm>

#ifdef TOVIK_HAVE_ONNXRUNTIME
#include <onnxruntime_cxx_api.h>
#endif

namespace tovik::infer {

bool OnnxSession::has_input(const std::string& name) const {
  const auto& names = input_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

#ifdef TOVIK_HAVE_ONNXRUNTIME
namespace {

// One runtime environment for the process; never destroyed, since sessions
// held by detached threads may outlive static destruction.
Ort::Env& environment() {
  static auto* env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "tovik");
  return *env;
}

class OrtSession final : public OnnxSession {
 public:
  // The try covers the member initialisers as well as the body, because the session's own
  // construction can throw; a try inside the body would miss that.
  explicit OrtSession(const std::filesystem::path& model) try : session_(environment(), model.c_str(), options()) {
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session_.GetInputCount(); ++i) {
      // The returned name is an owning pointer freed at the end of this statement, so it is copied
      // into a std::string here.
      inputs_.emplace_back(session_.GetInputNameAllocated(i, allocator).get());
    }
    for (std::size_t i = 0; i < session_.GetOutputCount(); ++i) {
      outputs_.emplace_back(session_.GetOutputNameAllocated(i, allocator).get());
    }
  } catch (const Ort::Exception& e) {
    throw OnnxError("cannot load ONNX model " + model.string() + ": " + e.what());
  }

  const std::vector<std::string>& input_names() const override { return inputs_; }
  const std::vector<std::string>& output_names() const override { return outputs_; }

  std::vector<FloatTensor> run(const std::vector<TensorInput>& inputs,
                               const std::vector<std::string>& outputs) const override {
    try {
      const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      std::vector<Ort::Value> values;
      std::vector<const char*> input_names;
      for (const auto& input : inputs) {
        std::size_t count = 1;
        // The element count is the product of the shape: {2, 5} gives 10, and an empty shape gives
        // 1, a scalar.
        for (auto d : input.shape) count *= static_cast<std::size_t>(d);
        if (const auto* ints = std::get_if<const std::int64_t*>(&input.data)) {
          // The tensor refers to the caller's buffer without copying it, so that memory must stay
          // alive until Run returns. The const_cast is there because the API takes a non-const
          // pointer.
          values.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, const_cast<std::int64_t*>(*ints), count,
                                                                  input.shape.data(), input.shape.size()));
        } else {
          values.push_back(Ort::Value::CreateTensor<float>(memory,
                                                           const_cast<float*>(std::get<const float*>(input.data)),
                                                           count, input.shape.data(), input.shape.size()));
        }
        input_names.push_back(input.name.c_str());
      }
      std::vector<const char*> output_names;
      for (const auto& name : outputs) output_names.push_back(name.c_str());
      auto results = session_.Run(Ort::RunOptions{nullptr}, input_names.data(), values.data(), values.size(),
                                  output_names.data(), output_names.size());
      std::vector<FloatTensor> tensors;
      for (auto& result : results) {
        const auto info = result.GetTensorTypeAndShapeInfo();
        // Checked before the data is read as float. This OnnxError passes the handler below
        // unchanged, since that one catches only Ort::Exception.
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
          throw OnnxError("ONNX model output is not a float tensor");
        }
        FloatTensor tensor;
        tensor.shape = info.GetShape();
        const float* data = result.GetTensorData<float>();
        // Copied because the runtime's buffer is released together with `results`.
        tensor.data.assign(data, data + info.GetElementCount());
        tensors.push_back(std::move(tensor));
      }
      return tensors;
    } catch (const Ort::Exception& e) {
      throw OnnxError(std::string("ONNX model run failed: ") + e.what());
    }
  }

 private:
  // Static because the constructor calls it while session_ is still being initialised.
  static Ort::SessionOptions options() {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    return options;
  }

  mutable Ort::Session session_;  // Run is thread-safe but not const in the C++ API
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

}  // namespace

std::shared_ptr<const OnnxSession> OnnxSession::open(const std::filesystem::path& model) {
  return std::make_shared<OrtSession>(model);
}

#else

std::shared_ptr<const OnnxSession> OnnxSession::open(const std::filesystem::path& model) {
  throw OnnxError("cannot load ONNX model " + model.string() + ": this build has no ONNX Runtime");
}

#endif

}  // namespace tovik::infer
