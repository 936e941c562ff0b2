/*
 * Turns a query into a few extra English keywords by running it through a local translation model,
 * with a process-wide cache in front. A query is looked up first; on a miss the model folder is
 * loaded if needed, the text is cut into pieces, translated, joined again and filtered down to
 * plain words. Both the blocking and the future-returning path end in answer_from, which stores
 * successes and turns exceptions into the empty text. The builders at the end choose between this
 * expander and one that does nothing.
 */
#include "tovik/pipelines/query_expansion.h"

#include "tovik/config/settings.h"
#include "tovik/infer/model_files.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"

#include <sentencepiece_processor.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tovik {
namespace fs = std::filesystem;

namespace {

util::log::Logger& query_expansion_logger() { return util::log::get_logger("tovik.query_expansion"); }

// Process-wide answers by (query, model name); entries are never removed.
class TranslationCache {
 public:
  // Hands out a copy made under the lock, so the caller's string is independent of later stores.
  // An empty optional means not cached, which differs from a cached empty answer.
  std::optional<std::string> find(const std::string& query, const std::string& model) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({query, model});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void store(const std::string& query, const std::string& model, const std::string& answer) {
    std::lock_guard lock(mutex_);
    // Two threads may miss on the same query and both translate it; the later store simply
    // overwrites the earlier one.
    entries_[{query, model}] = answer;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

TranslationCache& cache() {
  static auto* instance = new TranslationCache();  // never destroyed: worker threads may outlive main
  return *instance;
}

const std::vector<std::string> kSourceModelNames = {"source.spm", "tokenizer.model", "vocab.spm"};

// The first of `names` present in `dir` (any kind of entry counts).
fs::path find_sp(const fs::path& dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as present, is chosen,
    // and fails later in load_sp. An entry whose status cannot be read counts as absent.
    if (fs::exists(fs::symlink_status(dir / name, ec))) return dir / name;
  }
  throw std::runtime_error("SentencePiece model not found in " + dir.string() +
                           " (tried: " + util::text::py_list_repr(names) + ")");
}

std::unique_ptr<sentencepiece::SentencePieceProcessor> load_sp(const fs::path& path) {
  auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
  // Load reports through a status; turning it into an exception gives load() a single failure path
  // for all its parts.
  const auto status = processor->Load(path.string());
  if (!status.ok())
    throw std::runtime_error("cannot load SentencePiece model " + path.string() + ": " + status.ToString());
  return processor;
}

// Accepts the five Unicode letter categories only. Combining marks are not among them, so an "e"
// followed by a separate accent mark makes its token fail.
bool is_letter(UChar32 c) {
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct LocalCTranslate2Expander::Loaded {
  std::shared_ptr<infer::PieceTranslator> translator;
  std::unique_ptr<sentencepiece::SentencePieceProcessor> sp_source;
  std::unique_ptr<sentencepiece::SentencePieceProcessor> sp_target;
};

LocalCTranslate2Expander::LocalCTranslate2Expander(fs::path model_dir, LocalTranslatorOptions options)
    : model_dir_(std::move(model_dir)), options_(std::move(options)) {}

LocalCTranslate2Expander::~LocalCTranslate2Expander() = default;

// The mutex is held for the whole load, so threads arriving together wait and then share one set
// of models. The returned shared_ptr lets them translate after the lock is released.
std::shared_ptr<const LocalCTranslate2Expander::Loaded> LocalCTranslate2Expander::load() {
  std::lock_guard lock(load_mutex_);
  if (loaded_) return loaded_;
  try {
    // All three parts are kept together, only once all have loaded: a folder
    // fixed after a failed load works from the next query on.
    auto loaded = std::make_shared<Loaded>();
    loaded->translator = options_.loader(model_dir_);
    loaded->sp_source = load_sp(find_sp(model_dir_, kSourceModelNames));
    fs::path target;
    try {
      target = find_sp(model_dir_, {"target.spm"});
    } catch (const std::runtime_error&) {
      // Without target.spm the source names are searched again, and that file is loaded a second
      // time into its own processor.
      target = find_sp(model_dir_, kSourceModelNames);
    }
    loaded->sp_target = load_sp(target);
    loaded_ = std::move(loaded);
    return loaded_;
  } catch (const std::exception& e) {
    // Later failures skip the warning but are still rethrown, so answer_from logs each one at
    // debug level.
    if (!warned_) {
      warned_ = true;
      query_expansion_logger().warning(
          "query_expansion: translation model in %s could not be loaded, queries go on without expansion: %s",
          model_dir_.string(), e.what());
    }
    throw;
  }
}

std::string LocalCTranslate2Expander::translate(const std::string& text) {
  const auto loaded = load();
  std::vector<std::string> pieces;
  const auto encoded = loaded->sp_source->Encode(text, &pieces);
  if (!encoded.ok()) throw std::runtime_error("cannot encode the query: " + encoded.ToString());
  const std::vector<std::string> target_pieces = loaded->translator->translate(pieces);
  std::string translation;
  const auto decoded = loaded->sp_target->Decode(target_pieces, &translation);
  if (!decoded.ok()) throw std::runtime_error("cannot decode the translation: " + decoded.ToString());
  return keywords_of(translation);
}

// With "Hello, World foo2 Bar" the comma and the digit rule out two tokens and the result is
// "world bar". Rejected tokens do not count towards MAX_KEYWORDS.
std::string LocalCTranslate2Expander::keywords_of(std::string_view translation) {
  std::vector<std::string> words;
  for (auto token : util::text::split_whitespace(translation)) {
    if (words.size() == MAX_KEYWORDS) break;
    if (!util::text::is_valid_utf8(token)) continue;
    const auto unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(token.data(), static_cast<int32_t>(token.size())));
    bool letters_only = true;
    // Steps by whole code points, so a letter outside the 16-bit range is tested once and not as
    // two surrogates.
    for (int32_t i = 0; i < unicode.length() && letters_only; i = unicode.moveIndex32(i, 1)) {
      letters_only = is_letter(unicode.char32At(i));
    }
    if (!letters_only) continue;
    std::string lowered;
    // The root locale keeps lower-casing independent of the process locale; under Turkish rules
    // "I" would not become "i". toLower changes its object, hence the copy.
    icu::UnicodeString(unicode).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    words.push_back(std::move(lowered));
  }
  return util::text::join(words, " ");
}

// Only a translation that returns is cached, even when no keyword survived and the answer is
// empty. One that throws is not, so the same query is tried again next time.
std::string LocalCTranslate2Expander::answer_from(const std::string& query,
                                                  const std::function<std::string()>& translation) {
  try {
    std::string answer = translation();
    cache().store(query, model_name(), answer);
    return answer;
  } catch (const std::exception& e) {
    query_expansion_logger().debug("LocalCTranslate2Expander: %s", e.what());
    return "";
  }
}

std::string LocalCTranslate2Expander::expand_sync(const std::string& query) {
  if (auto hit = cache().find(query, model_name())) return *hit;
  return answer_from(query, [&] { return translate(query); });
}

std::future<std::string> LocalCTranslate2Expander::expand(const std::string& query) {
  // A cached answer comes back as a ready future, without starting a thread.
  if (auto hit = cache().find(query, model_name())) {
    std::promise<std::string> ready;
    ready.set_value(*hit);
    return ready.get_future();
  }
  // The translation runs on a worker; the cache store and the log happen
  // where the caller collects the result.
  auto work = std::make_shared<std::future<std::string>>(
      std::async(std::launch::async, [this, query] { return translate(query); }));
  // Deferred, so answer_from runs in the thread that calls get() or wait(); wait_for() reports
  // deferred even when the worker has finished. A future dropped uncollected caches nothing, and
  // releasing it waits for the worker to end. Both lambdas hold `this`.
  return std::async(std::launch::deferred,
                    [this, query, work] { return answer_from(query, [&] { return work->get(); }); });
}

std::shared_ptr<QueryExpander> build_expander(const std::string& query_expansion_local_path) {
  const std::string& path = query_expansion_local_path;
  if (path.empty()) {
    query_expansion_logger().debug("query_expansion: no local path configured — NoOp");
    return std::make_shared<NoOpExpander>();
  }
  std::error_code ec;
  // With the error code a failed check reads as absence and does not throw. Only existence is
  // tested here; a folder without usable models shows up at the first uncached query.
  if (!fs::exists(fs::path(path), ec)) {
    query_expansion_logger().warning("query_expansion: local model path %r does not exist — NoOp", path);
    return std::make_shared<NoOpExpander>();
  }
  query_expansion_logger().debug("query_expansion: LocalCTranslate2Expander (%s)", path);
  return std::make_shared<LocalCTranslate2Expander>(path);
}

std::shared_ptr<QueryExpander> build_expander(const config::Settings* settings) {
  return build_expander(settings != nullptr ? settings->query_expansion_local_path : std::string());
}

}  // namespace tovik
