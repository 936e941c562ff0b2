/*
 * Builds a tokenizer from its JSON description, then uses it to turn text into ids. Loading fills
 * in the normalizer, pre-tokenizer, model, added tokens and two layouts, one for a single sequence
 * and one for a pair; the public encoding methods are const and only read that state. Text is cut
 * at added tokens, which give their ids directly, while each stretch between them passes through
 * normalizer, pre-tokenizer and model into one id list. The finishing step then shortens the
 * sequences to leave room for special ids and places everything as the layout says.
 */
#include "tovik/infer/tokenizer_json.h"

#include "tovik/infer/unicode_chars.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tovik::infer {

using nlohmann::json;

// A token found in the raw text before any other stage runs.
struct Tokenizer::AddedToken {
  std::string content;
  TokenIdValue id = 0;
  // Match only where neither neighbouring character is a word character.
  bool single_word = false;
  // The match also takes in white space before it, and rstrip does the same after it, so that
  // space never reaches the model.
  bool lstrip = false;
  bool rstrip = false;
};

// Where special tokens go around the sequences, and the type id of each part.
struct Tokenizer::Template {
  struct Item {
    int sequence = -1;                // 0 or 1 for a sequence, -1 for special ids
    std::vector<TokenIdValue> ids{};  // special ids
    TokenIdValue type_id = 0;
  };
  std::vector<Item> items;

  // Sequence items hold no ids and so add nothing: a layout of cls, sequence, sep counts 2. finish
  // subtracts this from the length limit.
  std::size_t special_count() const {
    std::size_t n = 0;
    for (const auto& item : items) n += item.ids.size();
    return n;
  }
};

namespace {

// Beyond ASCII, whatever is neither white space nor punctuation counts as a word character, so
// accented letters and ideographs do too.
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return !unicode::is_whitespace(c) && !unicode::is_punctuation(c);
}

// The code point that ends just before `pos`.
char32_t char_before(std::string_view text, std::size_t pos) {
  // Needs pos > 0, or the subtraction wraps. The loop steps back over UTF-8 continuation bytes
  // (10xxxxxx) to the lead byte.
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return unicode::next(text, start);
}

// The code point that starts at `pos`.
char32_t char_at(std::string_view text, std::size_t pos) { return unicode::next(text, pos); }

}  // namespace

Tokenizer::Tokenizer() = default;
// Defined here, where Template is a complete type, because the unique_ptr members need that to
// delete it.
Tokenizer::~Tokenizer() = default;

// Both kinds of failure, reading and parsing, leave as TokenizerFormatError with the path put in
// front of the message.
std::shared_ptr<const Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::string text;
  try {
    text = util::fs::read_file(path);
  } catch (const util::fs::FsError& e) {
    throw TokenizerFormatError("cannot read tokenizer " + path.string() + ": " + e.what());
  }
  try {
    return from_json(text);
  } catch (const TokenizerFormatError& e) {
    throw TokenizerFormatError("tokenizer " + path.string() + ": " + e.what());
  }
}

std::shared_ptr<const Tokenizer> Tokenizer::from_json(std::string_view text) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Tokenizer> tokenizer(new Tokenizer());
  try {
    const json spec = json::parse(text);
    // An absent key and an explicit null both arrive as a null value, for which make_normalizer
    // returns no normalizer.
    tokenizer->normalizer_ = make_normalizer(spec.value("normalizer", json()));
    tokenizer->pre_tokenizer_ = make_pre_tokenizer(spec.value("pre_tokenizer", json()));
    // The model and added_ must be in place before id_of or the pad lookup below, since
    // token_to_id reads both.
    tokenizer->model_ = make_token_model(spec.at("model"));

    for (const auto& token : spec.value("added_tokens", json::array())) {
      tokenizer->added_.push_back({token.at("content").get<std::string>(), token.at("id").get<TokenIdValue>(),
                                   token.value("single_word", false), token.value("lstrip", false),
                                   token.value("rstrip", false)});
    }
    // Longest first, so the longest token wins where several match at one place.
    std::stable_sort(tokenizer->added_.begin(), tokenizer->added_.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
    // An empty token would match without moving the scan in tokenize forward, so it could loop for
    // ever.
    std::erase_if(tokenizer->added_, [](const AddedToken& t) { return t.content.empty(); });
    for (const auto& t : tokenizer->added_) {
      tokenizer->added_first_bytes_[static_cast<unsigned char>(t.content[0])] = true;
    }

    auto id_of = [&](const std::string& token) -> TokenIdValue {
      if (auto id = tokenizer->token_to_id(token)) return *id;
      throw TokenizerFormatError("special token '" + token + "' has no id");
    };

    auto single = std::make_unique<Template>();
    auto pair = std::make_unique<Template>();
    // Without a post-processor that sets a layout, the sequences stand alone, with type 0 for the
    // first and 1 for the second.
    single->items = {{0, {}, 0}};
    pair->items = {{0, {}, 0}, {1, {}, 1}};
    const json post = spec.value("post_processor", json());
    std::vector<json> processors;
    if (!post.is_null()) {
      // A Sequence is flattened to a list so that the loop below handles one processor and several
      // alike. A later one that sets the layouts replaces those of an earlier one.
      if (post.value("type", "") == "Sequence") {
        for (const auto& p : post.at("processors")) processors.push_back(p);
      } else {
        processors.push_back(post);
      }
    }
    for (const auto& p : processors) {
      const std::string type = p.value("type", "");
      if (type == "TemplateProcessing") {
        const json& specials = p.at("special_tokens");
        auto build = [&](const json& items) {
          Template t;
          for (const auto& item : items) {
            if (item.contains("Sequence")) {
              const auto& s = item["Sequence"];
              t.items.push_back(
                  {s.at("id").get<std::string>() == "A" ? 0 : 1, {}, s.value("type_id", TokenIdValue{0})});
            } else {
              const auto& s = item.at("SpecialToken");
              const std::string name = s.at("id").get<std::string>();
              std::vector<TokenIdValue> ids;
              // The template's own table comes first and may give several ids for one name;
              // otherwise the name must be a known token, or loading fails.
              if (specials.contains(name)) {
                ids = specials[name].at("ids").get<std::vector<TokenIdValue>>();
              } else {
                ids = {id_of(name)};
              }
              t.items.push_back({-1, std::move(ids), s.value("type_id", TokenIdValue{0})});
            }
          }
          return t;
        };
        *single = build(p.at("single"));
        *pair = build(p.at("pair"));
      } else if (type == "BertProcessing" || type == "RobertaProcessing") {
        // cls and sep are arrays whose element 1 is the id.
        const TokenIdValue cls = p.at("cls").at(1).get<TokenIdValue>();
        const TokenIdValue sep = p.at("sep").at(1).get<TokenIdValue>();
        const TokenIdValue second_type = type == "BertProcessing" ? 1 : 0;
        single->items = {{-1, {cls}, 0}, {0, {}, 0}, {-1, {sep}, 0}};
        if (type == "BertProcessing") {
          pair->items = {{-1, {cls}, 0}, {0, {}, 0}, {-1, {sep}, 0}, {1, {}, second_type}, {-1, {sep}, second_type}};
        } else {
          // The pair form here has two separators between the sequences and type 0 throughout, so
          // it adds 4 special ids where the Bert form adds 3.
          pair->items = {{-1, {cls}, 0}, {0, {}, 0}, {-1, {sep, sep}, 0}, {1, {}, 0}, {-1, {sep}, 0}};
        }
      } else if (type != "ByteLevel") {
        throw TokenizerFormatError("unsupported post_processor type '" + type + "'");
      }
    }
    tokenizer->single_ = std::move(single);
    tokenizer->pair_ = std::move(pair);

    const json truncation = spec.value("truncation", json());
    // Only recorded for truncation_max_length(); encode cuts by the limit its caller passes.
    if (truncation.is_object() && truncation.contains("max_length")) {
      tokenizer->truncation_max_length_ = truncation["max_length"].get<std::size_t>();
    }
    const json padding = spec.value("padding", json());
    if (padding.is_object() && padding.contains("pad_id")) {
      tokenizer->pad_id_ = padding["pad_id"].get<TokenIdValue>();
    } else {
      for (const char* name : {"[PAD]", "<pad>"}) {
        if (auto id = tokenizer->token_to_id(name)) {
          tokenizer->pad_id_ = *id;
          break;
        }
      }
    }
  } catch (const json::exception& e) {
    throw TokenizerFormatError(std::string("malformed tokenizer JSON: ") + e.what());
  } catch (const std::invalid_argument& e) {
    throw TokenizerFormatError(e.what());  // bad regex and the like
  } catch (const std::runtime_error& e) {
    // An error that already has the right type is rethrown as it is; other runtime errors are
    // converted, so from_file needs to catch just one type from here.
    if (dynamic_cast<const TokenizerFormatError*>(&e)) throw;
    throw TokenizerFormatError(e.what());
  }
  return tokenizer;
}

std::optional<TokenIdValue> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens win over a model entry with the same text.
  for (const auto& added : added_) {
    if (added.content == token) return added.id;
  }
  return model_->token_to_id(token);
}

std::vector<TokenIdValue> Tokenizer::tokenize(std::string_view raw) const {
  const std::string text = util::text::decode_replace(raw);
  std::vector<TokenIdValue> ids;
  bool first = true;
  auto run_pipeline = [&](std::string_view segment) {
    // Two adjacent added tokens leave an empty stretch between them, which must not clear `first`.
    if (segment.empty()) return;
    std::string normalized = normalizer_ ? normalizer_->normalize(std::string(segment)) : std::string(segment);
    std::vector<PreToken> pieces;
    // `first` marks the piece that opens the whole input. It is cleared after the first non-empty
    // stretch or the first added token, whichever comes sooner.
    if (!normalized.empty()) pieces.push_back({std::move(normalized), first});
    if (pre_tokenizer_) pieces = pre_tokenizer_->split(std::move(pieces));
    for (const auto& piece : pieces) model_->tokenize(piece.text, ids);
    first = false;
  };

  std::size_t segment_start = 0;
  std::size_t pos = 0;
  // With no added tokens the scan is skipped and the whole text is one segment.
  while (pos < text.size() && !added_.empty()) {
    if (!added_first_bytes_[static_cast<unsigned char>(text[pos])]) {
      ++pos;
      continue;
    }
    const AddedToken* match = nullptr;
    for (const auto& token : added_) {
      // compare stops at the end of the text, so a token longer than what is left simply differs.
      if (text.compare(pos, token.content.size(), token.content) != 0) continue;
      const std::size_t end = pos + token.content.size();
      const bool inside_word = (pos > 0 && is_word_char(char_before(text, pos))) ||
                               (end < text.size() && is_word_char(char_at(text, end)));
      // Rejection does not end the search: a shorter token may still match at this place.
      if (token.single_word && inside_word) {
        continue;
      }
      match = &token;
      break;
    }
    if (match == nullptr) {
      ++pos;
      continue;
    }
    std::size_t begin = pos;
    std::size_t end = pos + match->content.size();
    if (match->lstrip) {
      // Stops at segment_start, so text already used by the previous added token is not taken
      // again.
      while (begin > segment_start && unicode::is_whitespace(char_before(text, begin))) {
        do {
          --begin;
        } while (begin > segment_start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80);
      }
    }
    if (match->rstrip) {
      while (end < text.size()) {
        // Decodes from a copy, so `end` moves only once the character is known to be white space.
        std::size_t after = end;
        if (!unicode::is_whitespace(unicode::next(text, after))) break;
        end = after;
      }
    }
    run_pipeline(std::string_view(text).substr(segment_start, begin - segment_start));
    ids.push_back(match->id);
    first = false;
    segment_start = pos = end;
  }
  run_pipeline(std::string_view(text).substr(segment_start));
  return ids;
}

Encoding Tokenizer::finish(std::vector<TokenIdValue> first, std::optional<std::vector<TokenIdValue>> second,
                           std::optional<std::size_t> max_length) const {
  const Template& layout = second ? *pair_ : *single_;
  if (max_length) {
    const std::size_t specials = layout.special_count();
    // Guards the unsigned subtraction: a limit at or below the special count leaves no room for
    // text instead of wrapping.
    const std::size_t room = *max_length > specials ? *max_length - specials : 0;
    if (!second) {
      if (first.size() > room) first.resize(room);
    } else if (first.size() + second->size() > room) {
      // The shorter keeps what it can up to half; the longer takes the rest.
      std::size_t n1 = first.size();
      std::size_t n2 = second->size();
      const bool swapped = n1 > n2;
      if (swapped) std::swap(n1, n2);
      // n1 is the shorter length here. With lengths 10 and 3 and room 8, n2 becomes max(3, 5) = 5,
      // so the longer keeps 5 and the shorter all 3.
      n2 = n1 > room ? n1 : std::max(n1, room - n1);
      // Reached when the shorter exceeds half the room. Lengths 6 and 7 with room 9 give n1 = 6
      // and n2 = 6, which is too many, so they become 4 and 5; the odd id goes to the longer.
      if (n1 + n2 > room) {
        n1 = room / 2;
        n2 = n1 + room % 2;
      }
      if (swapped) std::swap(n1, n2);
      if (first.size() > n1) first.resize(n1);
      if (second->size() > n2) second->resize(n2);
    }
  }
  Encoding encoding;
  for (const auto& item : layout.items) {
    const std::vector<TokenIdValue>& ids = item.sequence < 0 ? item.ids : item.sequence == 0 ? first : *second;
    encoding.ids.insert(encoding.ids.end(), ids.begin(), ids.end());
    // Adds one type id per id, which keeps the two vectors the same length.
    encoding.type_ids.insert(encoding.type_ids.end(), ids.size(), item.type_id);
  }
  return encoding;
}

Encoding Tokenizer::encode(std::string_view text, std::optional<std::size_t> max_length) const {
  return finish(tokenize(text), std::nullopt, max_length);
}

Encoding Tokenizer::encode_pair(std::string_view first, std::string_view second,
                                std::optional<std::size_t> max_length) const {
  return finish(tokenize(first), tokenize(second), max_length);
}

}  // namespace tovik::infer
