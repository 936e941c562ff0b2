/*
 * Exercises the token-based splitters and the step that turns documents into chunks. Some tests
 * check properties that hold for generated text, such as size limits, overlap and no lost text;
 * others compare exact pieces, ids and metadata. Tests that split text skip first when the cl100k
 * data is absent. The prose is generated from a fixed seed, so a failure can be repeated.
 */
#include "tovik/pipelines/chunking.h"

#include "support/cl100k_data.h"
#include "tovik/infer/cl100k.h"
#include "tovik/util/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tovik {
namespace {

using core::Chunk;
using core::Document;
using core::Metadata;

std::size_t tokens(std::string_view text) { return infer::Cl100kEncoding::shared()->count_tokens(text); }

// Pieces have no white space at their edges, so joining them does not give back the source
// exactly. Removing white space from both sides of the comparison leaves the characters that must
// survive.
std::string without_space(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // isspace is defined only for values that fit an unsigned char (and EOF). A UTF-8 byte above
    // 0x7F can be negative as a plain char, hence the cast.
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

std::vector<std::string> texts(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.text);
  return out;
}

// Prose with headings, paragraphs and sentences of varied length.
std::string markdown_text(unsigned seed, int sections) {
  // mt19937 gives the same sequence for a seed with every standard library. Plain modulo is used
  // below because the standard distributions may give different results between libraries.
  std::mt19937 rng(seed);
  const std::vector<std::string> words = {"memory", "agent", "the",   "index", "retrieval", "of",
                                          "chunk",  "token", "store", "query", "project",   "a"};
  std::string text = "# Title\n\nIntro line.\n";
  for (int s = 0; s < sections; ++s) {
    text += "\n## Section " + std::to_string(s) + "\n\n";
    // The bound is drawn once, in the initialiser: 1 to 4 paragraphs here, and 10 to 89 words each
    // in the loop below. Drawing it in the condition would move the limit on every pass.
    for (int p = 0, np = 1 + static_cast<int>(rng() % 4); p < np; ++p) {
      for (int w = 0, nw = 10 + static_cast<int>(rng() % 80); w < nw; ++w) {
        text += words[rng() % words.size()];
        text += (rng() % 9 == 0) ? ". " : " ";
      }
      text += "\n\n";
    }
  }
  return text;
}

TEST(Chunking, RefusesOverlapNotSmallerThanSize) {
  TOVIK_SKIP_WITHOUT_CL100K();
  try {
    build_splitter({.chunk_size = 512, .chunk_overlap = 600});
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "chunk_overlap (600) must be smaller than chunk_size (512)");
  }
  // The comparison is strict, so 64 with 64 is refused as well, and so is 0 with 0 on the next
  // line.
  EXPECT_THROW(build_splitter({.chunk_size = 64, .chunk_overlap = 64}), std::invalid_argument);
  EXPECT_THROW(build_code_splitter(CodeLanguage::python, {.chunk_size = 0, .chunk_overlap = 0}), std::invalid_argument);
  EXPECT_THROW(build_splitter({.chunk_size = 10, .chunk_overlap = -1}), std::invalid_argument);
  EXPECT_THROW(RecursiveTokenSplitter("p50k_base", {.chunk_size = 10, .chunk_overlap = 0}, {""}), std::invalid_argument);
  // There is no document to split, yet the options are still checked, so a bad configuration shows
  // up even on an empty run.
  EXPECT_THROW(chunk_documents({}, {.chunk_size = 8, .chunk_overlap = 8}), std::invalid_argument);
}

TEST(Chunking, PiecesStayWithinSizeAndKeepAllText) {
  TOVIK_SKIP_WITHOUT_CL100K();
  for (const int size : {16, 64, 200}) {
    // The size doubles as the seed, so each size works on a different text.
    const std::string text = markdown_text(static_cast<unsigned>(size), 12);
    // The overlap must be 0 for the comparison after the loop: repeated words would make the
    // joined pieces longer than the source.
    const auto pieces = build_splitter({.chunk_size = size, .chunk_overlap = 0}).split_text(text);
    ASSERT_GT(pieces.size(), 1u);
    std::string joined;
    for (const auto& piece : pieces) {
      EXPECT_LE(tokens(piece), static_cast<std::size_t>(size)) << piece;
      EXPECT_EQ(piece, std::string(util::text::strip(piece)));
      joined += piece;
    }
    EXPECT_EQ(without_space(joined), without_space(text));
  }
}

TEST(Chunking, CutsAtLevelTwoHeadingsBeforeParagraphs) {
  TOVIK_SKIP_WITHOUT_CL100K();
  const std::string section_a = "## Alpha\n\nFirst paragraph of alpha.\n\nSecond paragraph of alpha.";
  const std::string section_b = "## Beta\n\nFirst paragraph of beta.\n\nSecond paragraph of beta.";
  const std::string text = "# Top\n" + section_a + "\n" + section_b;
  // Measured from the text instead of written as a number, so the limit follows if the sections
  // are edited. The 2 spare tokens leave some room, as the first piece has to hold the "# Top"
  // line as well as its section.
  const int size = static_cast<int>(tokens("\n" + section_b)) + 2;  // one section fits, two do not
  const auto pieces = build_splitter({.chunk_size = size, .chunk_overlap = 0}).split_text(text);
  // The level-one heading is no boundary of its own: it stays with the first section.
  EXPECT_EQ(pieces, (std::vector<std::string>{"# Top\n" + section_a, section_b}));
}

TEST(Chunking, NeighbouringPiecesShareTheOverlap) {
  TOVIK_SKIP_WITHOUT_CL100K();
  std::string text;
  // Each word has its own number, so the first word of a piece occurs at one place in the text and
  // marks where the overlap begins.
  for (int i = 0; i < 200; ++i) text += "word" + std::to_string(i) + " ";
  const auto pieces = build_splitter({.chunk_size = 30, .chunk_overlap = 10}).split_text(text);
  ASSERT_GT(pieces.size(), 3u);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    // The next piece starts inside this one: the shared words are this piece's tail.
    const std::string first_word = pieces[i + 1].substr(0, pieces[i + 1].find(' '));
    // The spaces on both sides make this match a whole word; without them "word1" would be found
    // inside "word10". They also mean that the overlap starts after this piece's first word and
    // holds at least two words. With no overlap at all, the search fails and the next line reports
    // it.
    const auto at = pieces[i].find(" " + first_word + " ");
    ASSERT_NE(at, std::string::npos) << pieces[i] << " | " << pieces[i + 1];
    const std::string shared = pieces[i].substr(at + 1);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(pieces[i + 1].rfind(shared, 0), 0u);
    EXPECT_LE(tokens(shared), 10u);
    EXPECT_LE(tokens(pieces[i]), 30u);
  }
}

TEST(Chunking, TextWithoutSeparatorsStillEnds) {
  TOVIK_SKIP_WITHOUT_CL100K();
  // One long "word": only the empty separator can cut it.
  const std::string word(5000, 'q');
  const auto pieces = build_splitter({.chunk_size = 7, .chunk_overlap = 3}).split_text(word);
  std::size_t total_q = 0;
  for (const auto& p : pieces) EXPECT_LE(tokens(p), 7u);
  // The bound assumes that one token covers at most 8 of these letters. Seven tokens then hold at
  // most 56, and 5000 / 56 gives 89 in integer division.
  EXPECT_GE(pieces.size(), 5000u / (7 * 8));
  for (const auto& p : pieces) total_q += p.size();
  EXPECT_GE(total_q, word.size());  // overlap repeats text, nothing is lost
  // A character longer than the chunk size is kept whole, not cut inside.
  EXPECT_EQ(build_splitter({.chunk_size = 1, .chunk_overlap = 0}).split_text("\xF0\x9F\xA6\x8A\xF0\x9F\xA6\x8A"),
            (std::vector<std::string>{"\xF0\x9F\xA6\x8A", "\xF0\x9F\xA6\x8A"}));
  // A custom list without the empty separator keeps an uncuttable text whole.
  EXPECT_EQ(RecursiveTokenSplitter("cl100k_base", {.chunk_size = 2, .chunk_overlap = 0}, {"\n"}).split_text(word),
            std::vector<std::string>{word});
  // White space only, and nothing at all, give no pieces.
  EXPECT_TRUE(build_splitter({.chunk_size = 5, .chunk_overlap = 0}).split_text(" \n\n \t ").empty());
  EXPECT_TRUE(build_splitter({.chunk_size = 5, .chunk_overlap = 0}).split_text("").empty());
}

TEST(Chunking, ChunkIdsIndicesAndMetadata) {
  TOVIK_SKIP_WITHOUT_CL100K();
  // The document brings a chunk_index of its own, 99, to show that the chunk's number replaces it
  // while the other keys are carried over.
  Metadata meta = {{"path", "specs/a.md"}, {"chunk_index", 99}, {"tags", {"x", "y"}}};
  const std::vector<Document> docs = {
      {"specs/a.md", markdown_text(1, 6), meta},
      {"specs/b.md", "short text", Metadata::object()},
  };
  const auto chunks = chunk_documents(docs, {.chunk_size = 40, .chunk_overlap = 0});
  const auto first_b = std::find_if(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.doc_id == "specs/b.md"; });
  ASSERT_NE(first_b, chunks.end());
  // Chunks follow the order of the documents, so the position of the first chunk of specs/b.md is
  // also the number of chunks of specs/a.md. The size check below then leaves exactly one chunk
  // for specs/b.md.
  const std::size_t a_count = static_cast<std::size_t>(first_b - chunks.begin());
  ASSERT_GE(a_count, 4u);
  EXPECT_EQ(chunks.size(), a_count + 1);

  const Chunk& fourth = chunks[3];
  EXPECT_EQ(fourth.id, "specs/a.md::chunk-0003");
  EXPECT_EQ(fourth.doc_id, "specs/a.md");
  EXPECT_EQ(fourth.metadata["chunk_index"], 3);
  EXPECT_EQ(fourth.metadata["path"], "specs/a.md");
  EXPECT_EQ(fourth.metadata["tags"], Metadata({"x", "y"}));
  // The document's metadata is untouched and every chunk has its own map.
  EXPECT_EQ(docs[0].metadata["chunk_index"], 99);
  for (std::size_t i = 0; i < a_count; ++i) EXPECT_EQ(chunks[i].metadata["chunk_index"], i);

  EXPECT_EQ(first_b->id, "specs/b.md::chunk-0000");
  EXPECT_EQ(first_b->text, "short text");
  // A document without metadata still gets a chunk_index on its chunk, and nothing else.
  EXPECT_EQ(first_b->metadata, Metadata({{"chunk_index", 0}}));

  // Four digits is a minimum width, not a limit. Past 9999 the ids no longer sort as text in chunk
  // order: "d::chunk-10000" comes before "d::chunk-9999".
  EXPECT_EQ(chunk_id("d", 7), "d::chunk-0007");
  EXPECT_EQ(chunk_id("d", 10000), "d::chunk-10000");
  EXPECT_TRUE(chunk_documents({}, {.chunk_size = 10, .chunk_overlap = 0}).empty());
  // A document without text gives no chunks and no error.
  EXPECT_TRUE(chunk_documents(std::vector<Document>{{"e", "", Metadata::object()}}, {.chunk_size = 10, .chunk_overlap = 0})
                  .empty());
}

TEST(Chunking, LanguageMetadataChoosesTheSplitter) {
  TOVIK_SKIP_WITHOUT_CL100K();
  const ChunkOptions options{.chunk_size = 24, .chunk_overlap = 0};
  std::string code;
  for (int i = 0; i < 6; ++i) {
    code += "def handler_" + std::to_string(i) + "(event):\n    return event.get('k')\n";
  }
  // These two results are the references for the cases below, which go through chunk_documents and
  // must match one or the other.
  const auto as_python = build_code_splitter(CodeLanguage::python, options).split_text(code);
  const auto as_prose = build_splitter(options).split_text(code);
  ASSERT_NE(as_python, as_prose);  // otherwise the cases below prove nothing
  EXPECT_EQ(as_python.front().rfind("def handler_0", 0), 0u);

  // An empty optional leaves the language key out of the metadata, which differs from storing an
  // empty string or a number.
  struct Case {
    std::optional<Metadata> language;
    bool python;
  };
  // Letter case is ignored but blanks are not trimmed: "PYTHON" picks the Python splitter and "
  // python" does not. A name without a splitter, a value that is not a string and a missing key
  // all fall back to prose without an error.
  const std::vector<Case> cases = {
      {Metadata("python"), true}, {Metadata("Python"), true},   {Metadata("PYTHON"), true},
      {Metadata(" python"), false}, {Metadata("py"), false},   {Metadata("css"), false},
      {Metadata("vue"), false},   {Metadata("svelte"), false}, {Metadata(""), false},
      {Metadata(3), false},       {std::nullopt, false},
  };
  for (const auto& c : cases) {
    Metadata meta = Metadata::object();
    if (c.language) meta["language"] = *c.language;
    SCOPED_TRACE(meta.dump());
    const auto chunks = chunk_documents(std::vector<Document>{{"f.py", code, meta}}, options);
    EXPECT_EQ(texts(chunks), c.python ? as_python : as_prose);
  }
}

TEST(Chunking, EveryLanguageHasDeclarationSeparatorsFirst) {
  // The separator lists need no token data, so this part stands before the skip and runs even
  // where the data is absent.
  for (const auto& [name, language] : LANGUAGE_MAP) {
    const auto separators = RecursiveTokenSplitter::language_separators(language);
    SCOPED_TRACE(std::string(name));
    ASSERT_GE(separators.size(), 4u);
    // The empty string has to stay last, since it can cut at any place and would leave nothing for
    // the separators after it. The space comes just before it, so words are broken up only when
    // nothing else helps.
    EXPECT_EQ(separators.back(), "");
    EXPECT_EQ(separators[separators.size() - 2], " ");
  }
  // Two documents of the same language and one of another in one call.
  TOVIK_SKIP_WITHOUT_CL100K();
  const std::vector<Document> docs = {
      {"A.cs", "namespace N;\npublic class A {\n    public void Run() { }\n}\n", {{"language", "csharp"}}},
      {"B.java", "public class B {\n    public void run() { }\n}\n", {{"language", "java"}}},
      {"C.java", "class C { }\n", {{"language", "java"}}},
  };
  const auto chunks = chunk_documents(docs, {.chunk_size = 100, .chunk_overlap = 10});
  ASSERT_EQ(chunks.size(), 3u);
  // C.java has the same language as B.java before it, yet its number is 0000: numbering starts
  // again for each document.
  EXPECT_EQ(chunks[2].id, "C.java::chunk-0000");
  EXPECT_EQ(chunks[2].text, "class C { }");
}

}  // namespace
}  // namespace tovik
