#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovik/util/hash.h"
#include "tovik/util/time.h"

namespace hash = tovik::util::hash;
namespace utime = tovik::util::time;

namespace {

TEST(Hash, KnownDigests) {
  struct Case {
    std::string input;
    std::string sha256;
    std::string sha1;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138",
       "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},  // NUL bytes are hashed, not cut off
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash::sha256_hex(c.input), c.sha256) << c.input;
    EXPECT_EQ(hash::sha1_hex(c.input), c.sha1) << c.input;
  }
  // The ephemeral project id is built from the first two bytes of this digest.
  EXPECT_EQ(std::stoi(hash::sha256_hex("demo-project").substr(0, 4), nullptr, 16) % 1000, 971);
}

TEST(Hash, DigestEqual) {
  const std::string a = hash::sha256_hex("key-1");
  EXPECT_TRUE(hash::digest_equal(a, hash::sha256_hex("key-1")));
  EXPECT_FALSE(hash::digest_equal(a, hash::sha256_hex("key-2")));
  EXPECT_FALSE(hash::digest_equal(a, a.substr(0, 63)));
  EXPECT_TRUE(hash::digest_equal("", ""));
}

TEST(Time, UtcStampForm) {
  using namespace std::chrono;
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{seconds{1797240401}}, "2026-12-14T09:26:41Z"},
      {system_clock::time_point{seconds{1797240401} + milliseconds{999}}, "2026-12-14T09:26:41Z"},
      {system_clock::time_point{seconds{-1}}, "1969-12-31T23:59:59Z"},
  };
  for (const auto& [when, expected] : cases) EXPECT_EQ(utime::utc_stamp(when), expected);
  EXPECT_THAT(utime::utc_stamp(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
}

TEST(Time, IsoMicroFormLeavesOutAZeroFraction) {
  using namespace std::chrono;
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {system_clock::time_point{seconds{1797240401}}, "2026-12-14T09:26:41+00:00"},
      {system_clock::time_point{seconds{1797240401} + microseconds{7}}, "2026-12-14T09:26:41.000007+00:00"},
      {system_clock::time_point{seconds{1797240401} + milliseconds{999}}, "2026-12-14T09:26:41.999000+00:00"},
  };
  for (const auto& [when, expected] : cases) EXPECT_EQ(utime::utc_iso_micro(when), expected);
}

}  // namespace
