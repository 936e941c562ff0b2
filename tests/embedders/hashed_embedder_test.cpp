/*
 * Pins down the hashed embedder: its id and size, the length of its vectors, their exact values
 * and how they rank texts. Every vector must have length one, so the dot helper gives cosine
 * similarity directly, which the ranking test relies on. Batch embed and the static embed_text
 * must agree, which lets the later tests use only the static one.
 */
#include "tovik/embedders/hashed_embedder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tovik::embedders {
namespace {

// Both vectors must have the same size: the loop runs over a and reads b at the same index.
double dot(const core::Vector& a, const core::Vector& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

TEST(HashedEmbedder, IsSelectedByItsModelId) {
  HashedEmbedder embedder;
  EXPECT_EQ(embedder.model_name(), "tovik/hashed-ngrams-384");
  EXPECT_TRUE(HashedEmbedder::handles("tovik/hashed-ngrams-384"));
  EXPECT_FALSE(HashedEmbedder::handles("sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"));
  EXPECT_EQ(embedder.dimension(), 384);
}

TEST(HashedEmbedder, UnitVectorsInInputOrder) {
  HashedEmbedder embedder;
  // Blank, symbol-only, one-letter, broken UTF-8 and very long inputs must all give a unit vector,
  // so none may come out as all zeros.
  const std::vector<std::string> texts = {
      "Token-aware chunking of Markdown specs", "", "   \n\t ", "!!! ???", "数据检索向量", "é",
      "\xFF\xFE broken UTF-8", std::string(20000, 'a').append(" tail")};
  const auto vectors = embedder.embed(texts);
  ASSERT_EQ(vectors.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].substr(0, 40));
    ASSERT_EQ(vectors[i].size(), 384u);
    EXPECT_NEAR(dot(vectors[i], vectors[i]), 1.0, 1e-5);
    // Exact equality: neither the position in the batch nor its neighbours may affect a vector.
    EXPECT_EQ(vectors[i], HashedEmbedder::embed_text(texts[i]));
  }
  EXPECT_TRUE(embedder.embed({}).empty());
  // Texts without features share one vector; texts with features differ from it.
  EXPECT_EQ(vectors[1], vectors[2]);
  EXPECT_LT(std::abs(dot(vectors[0], vectors[1])), 0.5);
}

TEST(HashedEmbedder, VectorsAreFixedAcrossBuilds) {
  // Stored collections depend on these exact values: a change here is a new model.
  const auto v = HashedEmbedder::embed_text("Hello, hashed world!");
  double weighted = 0;
  // Weighting by position catches values that move: 0.5 going from slot 1 to slot 3 shifts this
  // sum by 1.0 but leaves a plain sum unchanged.
  for (std::size_t i = 0; i < v.size(); ++i) weighted += static_cast<double>(i + 1) * v[i];
  EXPECT_NEAR(weighted, -440.949981, 1e-3);
}

TEST(HashedEmbedder, FoldsCaseAcrossScripts) {
  EXPECT_EQ(HashedEmbedder::embed_text("HELLO World"), HashedEmbedder::embed_text("hello world"));
  // Folding must reach accented Latin and Greek letters, not just ASCII.
  EXPECT_EQ(HashedEmbedder::embed_text("ÉCOLE ΣΟΦΊΑ"), HashedEmbedder::embed_text("école σοφία"));
  // Punctuation only separates words.
  EXPECT_EQ(HashedEmbedder::embed_text("chunk_documents(x)"), HashedEmbedder::embed_text("chunk documents x"));
}

TEST(HashedEmbedder, SimilarTextsAreCloserThanUnrelatedOnes) {
  struct Case {
    const char* anchor;
    const char* similar;
    const char* unrelated;
  };
  const std::vector<Case> cases = {
      {"The cat sat on the mat", "A cat was sitting on the mat", "Quarterly revenue grew by eight percent"},
      {"authentication token expired", "authenticating with expired tokens", "the garden needs watering"},
      {"def chunk_documents(documents, chunk_size):", "chunk the documents by chunk size",
       "SELECT name FROM users WHERE id = 1"},
      {"Die Speicherverwaltung des Projekts", "Speicherverwaltung im Projekt", "La cuisine française"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.anchor);
    const auto anchor = HashedEmbedder::embed_text(c.anchor);
    const double near = dot(anchor, HashedEmbedder::embed_text(c.similar));
    const double far = dot(anchor, HashedEmbedder::embed_text(c.unrelated));
    // The margin checks the ranking and the floor below checks real similarity: 0.15 against 0.0
    // would pass the first and fail the second.
    EXPECT_GT(near, far + 0.1);
    EXPECT_GT(near, 0.2);
  }
}

}  // namespace
}  // namespace tovik::embedders
