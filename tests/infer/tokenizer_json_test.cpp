/*
 * Tests the tokenizer.json reader in three ways: against ids worked out by hand, against
 * transformers.js, and against SentencePiece itself. The hand-made cases form one table that the
 * first two share, with encode() choosing the single or the pair call for each case. The
 * comparison with Node is skipped when it is not installed. The SentencePiece comparison trains a
 * model, pulls its normalisation table out of the raw file with a small protobuf reader, and
 * builds an equivalent tokenizer description from it. Other tests cover padding, added tokens and
 * files that must be refused.
 */
#include "tovik/infer/deps_dir.h"
#include "tovik/infer/tokenizer_json.h"
#include "tovik/util/process.h"

#include "support/build_paths.h"
#include "support/spm_models.h"
#include "support/temp_dir.h"
#include "support/time_bounds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sentencepiece_processor.h>

#include <fstream>
#include <sstream>

namespace tovik::infer {
namespace {

using ::testing::HasSubstr;
using Ids = std::vector<TokenIdValue>;

std::filesystem::path fixture(const std::string& name) {
  return tovik::testing::fixtures_dir() / "tokenizers" / name;
}

// An unset pair means a single text, and an unset max_length means no truncation. Empty type_ids
// leave the segment values unchecked, though their number is still compared.
struct TokenizerCase {
  std::string tokenizer;
  std::string text;
  std::optional<std::string> pair;
  std::optional<std::size_t> max_length;
  Ids ids;
  Ids type_ids = {};  // checked when given
};

// Ids worked out by hand from the fixture vocabularies.
const std::vector<TokenizerCase>& hand_cases() {
  // In the first case 2 and 3 frame the text, and 5, 11, 6, 7, 12 stand for hello, the comma,
  // world, ##s and the exclamation mark. A limit of 6 on a pair leaves three places after the
  // three special tokens: "hello hello hello" keeps one and "world world world" two. In type_ids
  // the middle separator still belongs to the first text. The case with a NUL byte passes its
  // length, 13, since a plain literal would end at the NUL.
  static const std::vector<TokenizerCase> cases = {
      // WordPiece: lower-casing, accents stripped, punctuation split, ## continuations, unknown words
      {"wordpiece.json", "H\xC3\xA9llo, Worlds!", {}, {}, {2, 5, 11, 6, 7, 12, 3}},
      {"wordpiece.json", "unaffable", {}, {}, {2, 8, 9, 10, 3}},
      {"wordpiece.json", "xyz hello unaffablex", {}, {}, {2, 1, 5, 1, 3}},
      {"wordpiece.json", "\xE4\xB8\xAD\xE6\x96\x87", {}, {}, {2, 13, 14, 3}},  // CJK characters split apart
      {"wordpiece.json", "Caf\xC3\xA9.", {}, {}, {2, 15, 16, 3}},
      {"wordpiece.json", "hello[MASK] world", {}, {}, {2, 5, 4, 6, 3}},  // special token found in the raw text
      {"wordpiece.json", std::string("hello\0\x01\tworld", 13), {}, {}, {2, 5, 6, 3}},
      {"wordpiece.json", "hello", "worlds", {}, {2, 5, 3, 6, 7, 3}, {0, 0, 0, 1, 1, 1}},
      {"wordpiece.json", "hello world hello world", {}, 4, {2, 5, 6, 3}},
      {"wordpiece.json", "hello", "world world world world", 6, {2, 5, 3, 6, 6, 3}, {0, 0, 0, 1, 1, 1}},
      {"wordpiece.json",
       "hello hello hello",
       "world world world",
       6,
       {2, 5, 3, 6, 6, 3}},  // halves, rest to the second
      // Unigram: best-scoring segmentation, unknown runs fused, NFKC and space runs normalised
      {"unigram.json", "hello world", {}, {}, {6, 7, 1}},
      {"unigram.json", "\xEF\xBD\x88\xEF\xBD\x85\xEF\xBD\x8C\xEF\xBD\x8C\xEF\xBD\x8F  world", {}, {}, {6, 7, 1}},
      {"unigram.json", "hello xyz", {}, {}, {6, 3, 2, 1}},
      {"unigram.json", "wold", {}, {}, {3, 8, 9, 14, 1}},
      {"unigram.json", "hello", "world", {}, {6, 1, 7, 1}},
      // Byte-level BPE: merges by rank, bytes as printable characters, RoBERTa framing
      {"bpe.json", "hello world!", {}, {}, {0, 16, 21, 12, 2}},
      {"bpe.json", "lloh", {}, {}, {0, 14, 7, 4, 2}},
      {"bpe.json", "\xC3\xA9", {}, {}, {0, 22, 23, 2}},
      {"bpe.json", "hello", "world", {}, {0, 16, 2, 2, 9, 18, 6, 11, 2}},
  };
  return cases;
}

Encoding encode(const TokenizerCase& c) {
  // The file is read afresh for each case, so no case can depend on state left by an earlier one.
  const auto tokenizer = Tokenizer::from_file(fixture(c.tokenizer));
  return c.pair ? tokenizer->encode_pair(c.text, *c.pair, c.max_length) : tokenizer->encode(c.text, c.max_length);
}

TEST(TokenizerJson, HandComputedIds) {
  for (const auto& c : hand_cases()) {
    const Encoding e = encode(c);
    EXPECT_EQ(e.ids, c.ids) << c.tokenizer << ": " << c.text;
    EXPECT_EQ(e.ids.size(), e.type_ids.size());
    if (!c.type_ids.empty()) {
      EXPECT_EQ(e.type_ids, c.type_ids) << c.tokenizer << ": " << c.text;
    }
  }
}

TEST(TokenizerJson, PaddingIdAndTokenLookup) {
  const auto wordpiece = Tokenizer::from_file(fixture("wordpiece.json"));
  // The pad id depends on the tokenizer file: 0 here but 1 for the BPE fixture, so callers cannot
  // assume zero.
  EXPECT_EQ(wordpiece->pad_id(), 0);
  EXPECT_EQ(wordpiece->token_to_id("##able"), 10);
  EXPECT_EQ(wordpiece->token_to_id("nope"), std::nullopt);
  EXPECT_EQ(Tokenizer::from_file(fixture("bpe.json"))->pad_id(), 1);
}

TEST(TokenizerJson, SingleWordAddedTokenMatchesOnlyWholeWords) {
  const auto tokenizer = Tokenizer::from_json(R"({
    "added_tokens": [{"id": 5, "content": "ab", "single_word": true}],
    "pre_tokenizer": {"type": "WhitespaceSplit"},
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"[UNK]": 0, "a": 1, "##a": 2, "b": 3, "##b": 4}}
  })");
  // The separate words "ab" become the added token 5. Inside "aab" the match touches another
  // letter, so WordPiece splits that word into a, ##a, ##b, which is 1, 2, 4. No framing ids
  // appear because the description has no post-processor.
  EXPECT_EQ(tokenizer->encode("ab aab ab").ids, (Ids{5, 1, 2, 4, 5}));
}

TEST(TokenizerJson, UnreadableFilesAreRefusedWithTheirName) {
  testing::TempDir dir;
  // The files fail at different depths: invalid JSON, an unknown model type, a merge whose right
  // half "b" is not in the vocabulary, and a WordPiece model with no unknown token.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"broken.json", "{not json"},
      {"strange.json", R"({"model": {"type": "Hieroglyphs"}})"},
      {"bad-merge.json", R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})"},
      {"no-unk.json", R"({"model": {"type": "WordPiece", "vocab": {"a": 0}}})"},
  };
  for (const auto& [name, content] : files) {
    std::ofstream(dir / name) << content;
    try {
      Tokenizer::from_file(dir / name);
      ADD_FAILURE() << name << " was accepted";
    } catch (const TokenizerFormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr((dir / name).string()));
    }
  }
  // A file that does not exist must raise the same exception type as one with bad content.
  EXPECT_THROW(Tokenizer::from_file(dir / "missing.json"), TokenizerFormatError);
}

// --- the same files through a second implementation (transformers.js under Node) ---

std::optional<std::filesystem::path> oracle_package() {
  const auto modules = deps_dir() / "node" / "node_modules";
  // Both the package and a node executable are needed; with either absent the caller skips its
  // test.
  if (!std::filesystem::exists(modules / "@huggingface" / "transformers") || !util::process::which("node")) {
    return std::nullopt;
  }
  return modules;
}

TEST(TokenizerJson, AgreesWithASecondImplementation) {
  const auto modules = oracle_package();
  if (!modules) GTEST_SKIP() << "node or @huggingface/transformers not installed (scripts/setup)";
  // A copy, so the extra texts can be appended without touching the shared static table.
  std::vector<TokenizerCase> cases = hand_cases();
  const std::vector<std::string> extra = {
      "Thé quick, brown fox! Jumped over 12,345 lazy dogs... 东京 & ñandú — ok?",
      "  leading and trailing spaces  ",
      "tabs\tand\nnew\r\nlines",
      "emoji \xF0\x9F\x98\x80 and \xE2\x84\x96 numero",
      "worldworld hellohello lol",
      "[CLS] inside [SEP] text",
  };
  for (const char* tokenizer : {"wordpiece.json", "unigram.json", "bpe.json"}) {
    // The ids stay empty because the expected values come from the other implementation.
    for (const auto& text : extra) cases.push_back({tokenizer, text, {}, {}, {}});
  }
  nlohmann::json request = nlohmann::json::array();
  for (const auto& c : cases) {
    if (c.max_length) continue;  // truncation strategies are set differently there
    request.push_back({{"tokenizer", fixture(c.tokenizer).string()},
                       {"text", c.text},
                       {"pair", c.pair ? nlohmann::json(*c.pair) : nlohmann::json()}});
  }
  // All cases go to one node process as a JSON array on stdin, and one array of id lists comes
  // back in the same order. NODE_PATH lets the script find the package in the dependency folder.
  const auto result = util::process::run(
      {"node",
       (tovik::testing::fixtures_dir().parent_path() / "infer" / "tokenizer_oracle.cjs").string()},
      {.stdin_data = request.dump(), .env = {{"NODE_PATH", modules->string()}}, .timeout = tovik::testing::scaled(std::chrono::seconds(60))});
  // Stops here on failure, showing the script's error output, before an incomplete reply is
  // parsed.
  ASSERT_EQ(result.status, 0) << result.err;
  const auto expected = nlohmann::json::parse(result.out);
  std::size_t i = 0;
  for (const auto& c : cases) {
    // The same cases must be skipped here as when the request was built. The index i moves only
    // for cases that were sent, so a difference would compare ids of unrelated texts.
    if (c.max_length) continue;
    EXPECT_EQ(encode(c).ids, expected.at(i++).get<Ids>()) << c.tokenizer << ": " << c.text;
  }
}

// --- Unigram with SentencePiece's own normalisation rules, against SentencePiece ---

// Field `number` (length-delimited) of a protobuf message, if present.
std::optional<std::string> proto_bytes_field(std::string_view message, int number) {
  // Walks the fields in order and returns the first match. A nested field is reached by calling
  // this again on the bytes of the outer one.
  std::size_t pos = 0;
  // Each byte carries seven bits, lowest group first, and a set top bit means more follow. The
  // bytes 0x96 0x01 give 22 + (1 << 7) = 150.
  auto varint = [&] {
    std::uint64_t value = 0;
    for (int shift = 0; pos < message.size(); shift += 7) {
      const auto byte = static_cast<unsigned char>(message[pos++]);
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    return value;
  };
  while (pos < message.size()) {
    const std::uint64_t key = varint();
    // The low three bits of a key hold the wire type and the rest the field number: 0x1A is 26, or
    // 3 * 8 + 2, so field 3 with a length in front. Fields that are not wanted must still be
    // skipped by their exact size, or the next key would be read from the middle of a value.
    switch (key & 7) {
      case 0:
        varint();
        break;
      case 1:
        pos += 8;
        break;
      case 5:
        pos += 4;
        break;
      case 2: {
        const auto length = static_cast<std::size_t>(varint());
        if (static_cast<int>(key >> 3) == number) return std::string(message.substr(pos, length));
        pos += length;
        break;
      }
      default:
        // Without a known size for the field there is no way to find the next key, so the search
        // ends.
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four groups of six. The casts stop bytes above 0x7F from
    // being sign-extended into the other groups. A lone "a" (0x61) gives the groups 24 and 16,
    // then two padding signs: "YQ==".
    std::uint32_t chunk = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

TEST(TokenizerJson, UnigramWithPrecompiledRulesMatchesSentencePiece) {
  testing::TempDir dir;
  testing::train_sentencepiece(
      dir / "m.model",
      {"the file holds 1 2 3 numbers", "hello world of files", "numbers in the world", "a fine file for the hello"},
      80);
  sentencepiece::SentencePieceProcessor sp;
  ASSERT_TRUE(sp.Load((dir / "m.model").string()).ok());

  std::ifstream in(dir / "m.model", std::ios::binary);
  const std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Field 3 of the model holds the normaliser settings, and field 2 inside them the precompiled
  // character table.
  const auto normalizer_spec = proto_bytes_field(model, 3);
  ASSERT_TRUE(normalizer_spec);
  const auto charsmap = proto_bytes_field(*normalizer_spec, 2);
  // A missing or nearly empty table would leave the Precompiled normaliser with nothing to prove,
  // so the test stops.
  ASSERT_TRUE(charsmap && charsmap->size() > 4);

  nlohmann::json vocab = nlohmann::json::array();
  // A piece's position in this array is its id, so the loop must follow id order. Taking the
  // scores from SentencePiece as well makes both sides choose between the same weighted
  // segmentations.
  for (int id = 0; id < sp.GetPieceSize(); ++id) vocab.push_back({sp.IdToPiece(id), sp.GetScore(id)});
  // The table maps characters, and the Replace step then shrinks runs of spaces to one, which "the
  // numbers" relies on. Metaspace turns spaces into the word mark and puts one before the first
  // word too, matching how the trained pieces begin.
  const nlohmann::json spec = {
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers",
         {{{"type", "Precompiled"}, {"precompiled_charsmap", base64(*charsmap)}},
          {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}}}}}},
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "always"}}},
      {"model", {{"type", "Unigram"}, {"unk_id", sp.unk_id()}, {"vocab", vocab}}},
  };
  const auto tokenizer = Tokenizer::from_json(spec.dump());

  for (const std::string text : {"hello world", "\xEF\xBD\x88\xEF\xBD\x85\xEF\xBD\x8C\xEF\xBD\x8C\xEF\xBD\x8F world",
                                 "\xEF\xAC\x81le \xE2\x91\xA0 file",  // ligature and circled digit
                                 "the   numbers",
                                 "stra\xC3\x9F"
                                 "e hello",
                                 "qqq zzz the file"}) {
    std::vector<int> reference;
    ASSERT_TRUE(sp.Encode(text, &reference).ok());
    // Neither side adds start or end tokens here, so the ids can be compared directly. The
    // reference is copied into Ids because the two vectors must have the same type.
    EXPECT_EQ(tokenizer->encode(text).ids, Ids(reference.begin(), reference.end())) << text;
  }
}

}  // namespace
}  // namespace tovik::infer
