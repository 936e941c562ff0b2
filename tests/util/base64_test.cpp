/*
 * Pins down unpadded, URL-safe base64: decode_url_strict gives nullopt for any listed text that
 * encode_url would not produce, and decoding what was encoded gives the same bytes back.
 */
#include "tovik/util/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovik::util::base64 {
namespace {

TEST(Base64Url, StrictDecodingAcceptsOneTextPerByteString) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // The fifth row reaches both characters peculiar to this alphabet: fb ff splits into the six-bit
  // groups 62, 63 and 60, which read "-_8".
  const std::vector<Case> cases = {
      {"", std::string()},
      {"YQ", std::string("a")},
      {"YWI", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"-_8", std::string("\xfb\xff", 2)},
      {"YQ==", std::nullopt},   // padding
      {"YR", std::nullopt},     // unused bits set: a second text for "a"
      {"Y", std::nullopt},      // a lone character
      {"+/8", std::nullopt},    // standard alphabet
      {"YW Jj", std::nullopt},  // white space
      {"YW\nJj", std::nullopt},
      {"YWJj\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_url_strict(c.text), c.bytes) << c.text;
}

TEST(Base64Url, EncodingRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t length = 0; length < 8; ++length) {
    // The slice ends at byte 249, so length 3 takes 247, 248 and 249, whose second character is
    // '_'.
    const std::string bytes = all.substr(250 - length, length);
    const std::string text = encode_url(bytes);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(decode_url_strict(text), bytes) << text;
  }
  EXPECT_EQ(decode_url_strict(encode_url(all)), all);
}

}  // namespace
}  // namespace tovik::util::base64
