#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovik::testing {

// Trains a small SentencePiece model on `sentences` and writes it as `target`.
// The model splits words into characters and frequent pieces; tests use it
// where a real SentencePiece file is needed. With `byte_fallback` the model
// also knows the 256 byte pieces "<0x00>".."<0xFF>" (vocab_size must allow them).
void train_sentencepiece(const std::filesystem::path& target, const std::vector<std::string>& sentences,
                         int vocab_size = 60, bool byte_fallback = false);

}  // namespace tovik::testing
