/*
 * Tests the tokenizer in its three layers: cutting text into pieces, merging the bytes of a piece
 * by rank, and the encoding that joins both over the rank file. Tests of the full encoding begin
 * with REQUIRE_RANKS, while the merge and cutting tests build small tables or need none. Where two
 * ways to the same result exist, such as merge_short and merge_long, or the cutter and a regular
 * expression, random input checks them against each other. The generators have fixed seeds, so a
 * failing input comes back on the next run.
 */
#include "tovik/infer/cl100k.h"

#include "support/cl100k_data.h"

#include "tovik/util/env.h"
#include "tovik/util/regex.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tovik::infer {
namespace {

namespace fs = std::filesystem;

// Expands to two statements and declares the named variable in the test's own scope, so it belongs
// at the top level of a test body, not under an if without braces.
#define REQUIRE_RANKS(enc)   \
  TOVIK_SKIP_WITHOUT_CL100K(); \
  const auto enc = Cl100kEncoding::shared()

struct ReferenceCase {
  std::string sample;
  std::vector<TokenId> ids;
};

// The cl100k_base cases of the reference test vectors shipped beside the ranks.
std::vector<ReferenceCase> read_reference_cases(const fs::path& file) {
  std::ifstream in(file);
  std::vector<ReferenceCase> cases;
  std::string line;
  std::string encoding;
  ReferenceCase current;
  while (std::getline(in, line)) {
    if (line.rfind("EncodingName: ", 0) == 0) {
      // The encoding name stays in force for the samples after it until another name line comes;
      // 14 is the length of the "EncodingName: " prefix.
      encoding = line.substr(14);
    } else if (line.rfind("Sample: ", 0) == 0) {
      // Kept whatever the encoding is, because only the "Encoded: " line that follows decides
      // whether the case counts.
      current.sample = line.substr(8);
    } else if (line.rfind("Encoded: ", 0) == 0 && encoding == "cl100k_base") {
      current.ids.clear();
      std::string list = line.substr(9);
      for (char& c : list) {
        // Turning brackets and commas into spaces lets stream extraction read the list: "[15339,
        // 1917]" becomes two numbers set apart by blanks.
        if (c == '[' || c == ']' || c == ',') c = ' ';
      }
      std::istringstream numbers(list);
      for (TokenId id; numbers >> id;) current.ids.push_back(id);
      cases.push_back(current);
    }
  }
  return cases;
}

TEST(Cl100kEncoding, MatchesEveryReferenceCase) {
  const fs::path plans = Cl100kEncoding::default_ranks_path().parent_path() / "TestPlans.txt";
  if (!fs::exists(plans)) GTEST_SKIP() << "reference vectors absent at " << plans << " (run scripts/setup)";
  REQUIRE_RANKS(enc);
  const auto cases = read_reference_cases(plans);
  // Pins the number of cases, since a parser that found none would let the loop below pass without
  // checking anything.
  ASSERT_EQ(cases.size(), 64u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    EXPECT_EQ(enc->encode(c.sample), c.ids);
    EXPECT_EQ(enc->count_tokens(c.sample), c.ids.size());
    EXPECT_EQ(enc->decode(c.ids), c.sample);
  }
}

TEST(Cl100kEncoding, KnownIdsOfCommonText) {
  REQUIRE_RANKS(enc);
  EXPECT_EQ(enc->encode("hello world"), (std::vector<TokenId>{15339, 1917}));
  EXPECT_EQ(enc->count_tokens(""), 0u);
  EXPECT_TRUE(enc->encode("").empty());
  // Special-token text is ordinary text here.
  EXPECT_GT(enc->count_tokens("<|endoftext|>"), 1u);
}

TEST(Cl100kEncoding, RoundTripsArbitraryBytes) {
  REQUIRE_RANKS(enc);
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 0 to 63, so the empty string can come up too.
    std::string bytes(rng() % 64, '\0');
    for (char& b : bytes) b = static_cast<char>(rng() & 0xFF);  // mostly malformed UTF-8
    const auto ids = enc->encode(bytes);
    EXPECT_EQ(enc->decode(ids), bytes);
    EXPECT_EQ(enc->count_tokens(bytes), ids.size());
  }
}

TEST(Cl100kEncoding, ThreadsSharingTheEncodingAgree) {
  REQUIRE_RANKS(enc);
  // Long made-up words go through the shared merge cache, from several threads at once.
  std::vector<std::string> texts;
  std::mt19937 rng(9);
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int w = 0; w < 30; ++w) {
      text += ' ';
      // Words have 3 to 14 letters, as rng() % 12 adds 0 to 11 to the 3.
      for (int c = 0, n = 3 + static_cast<int>(rng() % 12); c < n; ++c) text += static_cast<char>('a' + rng() % 26);
    }
    texts.push_back(text);
  }
  std::vector<std::vector<TokenId>> expected;
  // Worked out on one thread before the others start, which gives the concurrent runs a fixed
  // result to be held against.
  for (const auto& t : texts) expected.push_back(enc->encode(t));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          // 7 shares no factor with the 400 texts, so each thread visits every text once a round.
          // The offset of 13 per thread keeps them on different texts at the same step: thread 0
          // goes 0, 7, 14 while thread 1 goes 13, 20, 27.
          const std::size_t k = (i * 7 + static_cast<std::size_t>(t) * 13) % texts.size();
          if (enc->encode(texts[k]) != expected[k]) ++mismatches;
        }
      }
    });
  }
  // The threads use texts, expected and mismatches by reference, so they must all end before the
  // count is read and these locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(enc->decode(expected[i]), texts[i]);
}

TEST(Cl100kEncoding, DecodeRefusesUnknownIds) {
  REQUIRE_RANKS(enc);
  EXPECT_THROW(enc->decode({100257}), std::out_of_range);
}

TEST(Cl100kEncoding, LongPiecesMergeAsShortOnes) {
  REQUIRE_RANKS(enc);
  const BpeRanks& ranks = enc->ranks();
  std::mt19937 rng(11);
  // The three accented letters take two bytes each in UTF-8 and the draw picks single bytes, so a
  // piece may hold half a character. Merging works on bytes and must cope with that.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzéüß";
  for (int round = 0; round < 30; ++round) {
    std::string piece;
    const std::size_t length = 20 + rng() % 600;
    while (piece.size() < length) piece += alphabet[rng() % alphabet.size()];
    // A piece gives at most one token per byte, so its size is enough room for the output; the
    // merge returns the number written and resize cuts off the rest.
    std::vector<TokenId> a(piece.size()), b(piece.size());
    a.resize(ranks.merge_short(piece, a.data()));
    b.resize(ranks.merge_long(piece, b.data()));
    EXPECT_EQ(a, b) << piece;
  }
  // A megabyte-long letter run finishes (the quadratic loop would not).
  const std::string run(1 << 20, 'x');
  EXPECT_EQ(enc->decode(enc->encode(run)), run);
}

TEST(Cl100kEncoding, LoadReportsMissingAndMalformedFiles) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const fs::path dir = fs::temp_directory_path() / ("tovik-cl100k-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path missing = dir / "absent.tiktoken";
  try {
    Cl100kEncoding::load(missing);
    FAIL() << "expected an error";
  } catch (const TokenizerDataError& e) {
    // The message must name the file, or a user could not tell which path was tried.
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos);
  }
  auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // load() opens it.
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  EXPECT_THROW(Cl100kEncoding::load(write("bad-rank.tiktoken", "YQ== x\n")), TokenizerDataError);
  EXPECT_THROW(Cl100kEncoding::load(write("bad-b64.tiktoken", "Y*== 0\n")), TokenizerDataError);
  // Ranks must start at 0 without a hole; the lone entry here has rank 1.
  EXPECT_THROW(Cl100kEncoding::load(write("gap.tiktoken", "YQ== 1\n")), TokenizerDataError);
  EXPECT_THROW(Cl100kEncoding::load(write("twice.tiktoken", "YQ== 0\nYQ== 1\n")), TokenizerDataError);
  // Well-formed but without every single byte.
  EXPECT_THROW(Cl100kEncoding::load(write("small.tiktoken", "YQ== 0\nYg== 1\n")), TokenizerDataError);
  fs::remove_all(dir);
}

// A tiny synthetic table: all single bytes, then a few merges.
BpeRanks tiny_ranks(const std::vector<std::string>& merges) {
  std::vector<std::string> tokens;
  // A token's position is its rank, so each single byte has its own value as id and the first
  // merge gets 256. That is why the tests can write 'a' as an expected id.
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  tokens.insert(tokens.end(), merges.begin(), merges.end());
  return BpeRanks(tokens);
}

TEST(BpeRanks, MergesLowestRankFirstLeftmostOnTies) {
  const BpeRanks ranks = tiny_ranks({"aa", "ab", "aab", "bb"});  // ranks 256..259
  auto encode = [&](std::string_view piece) {
    std::vector<TokenId> out(piece.size());
    out.resize(ranks.merge(piece, out.data()));
    return out;
  };
  // "aaa": two equal pairs, the left one merges: "aa" + "a".
  EXPECT_EQ(encode("aaa"), (std::vector<TokenId>{256, 'a'}));
  // "aab": "aa" (256) before "ab" (257), then "aa"+"b" = "aab" (258); the whole piece is also a token.
  EXPECT_EQ(encode("aab"), (std::vector<TokenId>{258}));
  // "abb": "ab" (257) before "bb" (259); "ab"+"b" is no token.
  EXPECT_EQ(encode("abb"), (std::vector<TokenId>{257, 'b'}));
  EXPECT_EQ(ranks.whole_rank("aab"), 258u);
  EXPECT_EQ(ranks.whole_rank("a"), TokenId{'a'});
  // A pair that is no token is reported by kNoRank, not by an exception.
  EXPECT_EQ(ranks.find("zz"), BpeRanks::kNoRank);
}

TEST(BpeRanks, ShortAndLongMergesAgreeOnRandomTables) {
  std::mt19937 rng(3);
  for (int table = 0; table < 20; ++table) {
    // Random merges over a three-letter alphabet, each built from earlier tokens.
    std::vector<std::string> merges;
    // The single letters seed the pool but stay out of merges, because tiny_ranks already adds
    // them and a repeated token is refused.
    std::vector<std::string> pool = {"a", "b", "c"};
    while (merges.size() < 40) {
      std::string joined = pool[rng() % pool.size()] + pool[rng() % pool.size()];
      // The cap of 6 bytes keeps tokens short enough to occur often in the pieces. The loop still
      // ends: three letters make 1089 strings of 2 to 6 letters, far more than the 40 wanted.
      if (joined.size() > 6 || std::find(pool.begin(), pool.end(), joined) != pool.end()) continue;
      merges.push_back(joined);
      pool.push_back(joined);
    }
    const BpeRanks ranks = tiny_ranks(merges);
    for (int round = 0; round < 50; ++round) {
      std::string piece(1 + rng() % 200, 'a');
      // Drawing from the same three letters as the merges makes equal and overlapping pairs
      // frequent, where the choice of the next merge matters.
      for (char& ch : piece) ch = static_cast<char>('a' + rng() % 3);
      std::vector<TokenId> a(piece.size()), b(piece.size());
      a.resize(ranks.merge_short(piece, a.data()));
      b.resize(ranks.merge_long(piece, b.data()));
      ASSERT_EQ(a, b) << piece;
    }
  }
}

TEST(BpeRanks, RefusesBrokenTables) {
  EXPECT_THROW(BpeRanks({"a", "a"}), std::invalid_argument);
  EXPECT_THROW(BpeRanks({""}), std::invalid_argument);
  EXPECT_THROW(BpeRanks({"a", "b"}), std::invalid_argument);  // single bytes missing
}

// The expected pieces, joined in order, give the text back: the cutter drops and changes nothing.
struct PieceCase {
  const char* text;
  std::vector<std::string> pieces;
};

TEST(Cl100kPieces, CutsLikeThePattern) {
  const std::vector<PieceCase> cases = {
      {"", {}},
      {"Hello world", {"Hello", " world"}},
      // Contractions: fixed suffixes, any case, also the long s.
      {"we'll they're I'M it's", {"we", "'ll", " they", "'re", " I", "'M", " it", "'s"}},
      {"x'\xC5\xBFy", {"x", "'\xC5\xBF", "y"}},
      {"'hello", {"'hello"}},
      {"'sup", {"'s", "up"}},
      // One non-letter may lead a letter run; newlines may not.
      {"(foo)", {"(foo", ")"}},
      {"\tfoo\nbar", {"\tfoo", "\n", "bar"}},
      // Digits in groups of three, without a leading space.
      {"12345 678", {"123", "45", " ", "678"}},
      {"x\xC2\xB2\xC2\xB3", {"x", "\xC2\xB2\xC2\xB3"}},  // superscripts are numbers
      // Punctuation runs take one leading space and trailing newlines.
      {"a +=\n\nb", {"a", " +=\n\n", "b"}},
      {"!!! ???", {"!!!", " ???"}},
      // White space: runs leave their last space to the next word, newlines end a run.
      {"a   b", {"a", "  ", " b"}},
      {"a \n  b", {"a", " \n", " ", " b"}},
      {"a\r\n\r\nb", {"a", "\r\n\r\n", "b"}},
      {"end  ", {"end", "  "}},
      {"a\xE3\x80\x80\xE3\x80\x80" "b", {"a", "\xE3\x80\x80", "\xE3\x80\x80" "b"}},  // ideographic spaces
      {"a  1", {"a", " ", " ", "1"}},
      // Letters and digits new in Unicode 16 (Egyptian hieroglyph, Garay digit) count as such.
      {"a\xF0\x93\x91\xA0" "b!", {"a\xF0\x93\x91\xA0" "b", "!"}},
      {"1\xF0\x90\xB5\x80" "23", {"1\xF0\x90\xB5\x80" "2", "3"}},
      // Malformed UTF-8 bytes behave as punctuation and are kept.
      {"a\xFF\xFE b", {"a", "\xFF\xFE", " b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    for (auto piece : cl100k_pieces(c.text)) got.emplace_back(piece);
    EXPECT_EQ(got, c.pieces);
  }
}

// The hand-written cutter against the pattern itself on random text. PCRE2's
// Unicode tables are older than ours, so only long-assigned characters are used.
TEST(Cl100kPieces, AgreeWithThePatternOnRandomText) {
  const std::string ws = R"([\t\n\x0b\f\r \x85\xa0\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}])";
  // Dropping the opening bracket and putting "[^" in its place negates the class. The pattern
  // below strips both brackets to set the same characters inside a larger class.
  const std::string not_ws = "[^" + ws.substr(1);
  // The first alternative that matches wins, so their order is part of the rule. In "a   b" the
  // lookahead makes the white space run stop after two spaces, and the third leads " b". In "a  1"
  // a space cannot lead a digit, so the second one falls to the last alternative and stands alone.
  const std::string pattern = "'(?i:[sdmt]|ll|ve|re)|[^\\r\\n\\p{L}\\p{N}]?+\\p{L}++|\\p{N}{1,3}+| ?[^" +
                              ws.substr(1, ws.size() - 2) + "\\p{L}\\p{N}]++[\\r\\n]*+|" + ws + "++\\z|" + ws +
                              "*[\\r\\n]|" + ws + "+(?!" + not_ws + ")|" + ws;
  const util::regex::Regex re(pattern);
  // The apostrophe and the space are listed twice to be drawn more often, as contractions and
  // white space runs depend on them.
  const std::vector<std::string> palette = {
      "a", "b", "Z", "s", "S", "t", "l", "L", "v", "e", "r", "R", "m", "d", "'", "'", " ", " ", "  ", "\t", "\n",
      "\r", "\r\n", "1", "2", "9", ".", ",", "!", "(", "-", "_", "\xC3\xA9", "\xC3\x9F", "\xD0\xB6", "\xE4\xB8\xAD",
      "\xF0\x9F\x98\x80", "\xC2\xB2", "\xD9\xA3", "\xC5\xBF", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8",
      "\xC2\x85", "\xE2\x80\x8B", "\xEF\xBB\xBF", "\xCC\x81", "\x0b", "\x1f", "\xC7\x85", "\xE2\x85\xAB"};
  std::mt19937 rng(5);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int i = 0, n = static_cast<int>(rng() % 16); i < n; ++i) text += palette[rng() % palette.size()];
    std::vector<std::string> expected;
    for (const auto& m : re.find_all(text)) expected.emplace_back(m.str());
    std::vector<std::string> got;
    for (auto piece : cl100k_pieces(text)) got.emplace_back(piece);
    // Stops at the first difference, so one fault does not print thousands of failures.
    ASSERT_EQ(got, expected) << text;
  }
}

TEST(Cl100kEncoding, RanksFolderFollowsTheEnvironment) {
  // The path has to be worked out from the variable at the call; one remembered from an earlier
  // test in the same process would fail here.
  util::env::ScopedVar deps("TOVIK_DEPS_DIR", "/nonexistent/deps");
  EXPECT_EQ(Cl100kEncoding::default_ranks_path(), fs::path("/nonexistent/deps/tokenizer/cl100k_base.tiktoken"));
}

}  // namespace
}  // namespace tovik::infer
