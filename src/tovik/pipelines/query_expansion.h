#pragma once
// Query expanders: extra keyword text for the full-text side of hybrid search.

#include "tovik/infer/marian_translator.h"

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace sentencepiece {
class SentencePieceProcessor;
}
namespace tovik::config {
struct Settings;
}

namespace tovik {

class QueryExpander {
 public:
  virtual ~QueryExpander() = default;
  // Extra keywords for `query`, or the empty text; never throws.
  virtual std::string expand_sync(const std::string& query) = 0;
  virtual std::string model_name() const = 0;
  // expand_sync on a worker thread. The expander must outlive the result.
  virtual std::future<std::string> expand(const std::string& query) {
    return std::async(std::launch::async, [this, query] { return expand_sync(query); });
  }
};

// The expander that contributes nothing.
class NoOpExpander final : public QueryExpander {
 public:
  std::string expand_sync(const std::string&) override { return ""; }
  std::string model_name() const override { return "noop"; }
  std::future<std::string> expand(const std::string&) override {
    std::promise<std::string> ready;
    ready.set_value("");
    return ready.get_future();
  }
};

struct LocalTranslatorOptions {
  // Builds the translator of the model folder; tests substitute their own.
  std::function<std::shared_ptr<infer::PieceTranslator>(const std::filesystem::path&)> loader =
      infer::load_marian_translator;
};

// Translates a query into English with a local translation model and offers
// its purely alphabetic words, lower-cased, at most 8, as keywords. Answers
// are cached process-wide by (query, model name). Every failure gives the
// empty text: a DEBUG line each time, and one WARNING per expander when its
// model cannot be loaded. Nothing loads before the first uncached query; a
// failed load is tried again by the next one.
//
// The model folder holds the translator (see infer/marian_translator.h) and
// SentencePiece models: the source one is the first of "source.spm",
// "tokenizer.model", "vocab.spm" present; the target one "target.spm", else
// the source one.
class LocalCTranslate2Expander final : public QueryExpander {
 public:
  static constexpr std::string_view MODEL_NAME = "local/opus-mt-mul-en";
  static constexpr std::size_t MAX_KEYWORDS = 8;

  explicit LocalCTranslate2Expander(std::filesystem::path model_dir, LocalTranslatorOptions options = {});
  ~LocalCTranslate2Expander() override;

  std::string expand_sync(const std::string& query) override;
  std::future<std::string> expand(const std::string& query) override;
  std::string model_name() const override { return std::string(MODEL_NAME); }

  const std::filesystem::path& model_dir() const { return model_dir_; }

  // The keywords of one translated text: whitespace-separated tokens made only
  // of letters, lower-cased, the first MAX_KEYWORDS of them, joined by blanks.
  static std::string keywords_of(std::string_view translation);

 private:
  struct Loaded;
  std::shared_ptr<const Loaded> load();
  std::string translate(const std::string& text);
  std::string answer_from(const std::string& query, const std::function<std::string()>& translation);

  std::filesystem::path model_dir_;
  LocalTranslatorOptions options_;
  std::mutex load_mutex_;
  std::shared_ptr<const Loaded> loaded_;
  bool warned_ = false;  // guarded by load_mutex_
};

// The expander for a configured local model path: a LocalCTranslate2Expander
// when something exists at the path, else a NoOpExpander (with a WARNING for a
// path that does not exist, a DEBUG line for an empty one). Never fails.
std::shared_ptr<QueryExpander> build_expander(const std::string& query_expansion_local_path = "");
// The same with the settings' query_expansion_local_path; no settings count as no path.
std::shared_ptr<QueryExpander> build_expander(const config::Settings* settings);

}  // namespace tovik
