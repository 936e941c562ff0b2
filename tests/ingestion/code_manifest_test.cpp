#include "tovik/ingestion/code_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace manifest = tovik::ingestion::manifest;
using tovik::core::Metadata;

// Written and read back, with and without the folder; the files keep their order on reading.
TEST(CodeManifest, RoundTripWithAndWithoutTheSource) {
  const Metadata files = {{"z.py", "1:2"}, {"b/\u00e4.py", "3:4"}};
  const std::string with = manifest::encode_code_manifest(files, "/src/repo");
  EXPECT_EQ(with,
            "{\n  \"files\": {\n    \"b/\\u00e4.py\": \"3:4\",\n    \"z.py\": \"1:2\"\n  },\n  \"source\": \"/src/repo\",\n"
            "  \"version\": 1\n}");
  const manifest::CodeManifest read = manifest::decode_code_manifest(with);
  EXPECT_EQ(read.files, Metadata({{"b/\u00e4.py", "3:4"}, {"z.py", "1:2"}}));
  EXPECT_EQ(read.source, "/src/repo");
  const manifest::CodeManifest bare = manifest::decode_code_manifest(manifest::encode_code_manifest(files));
  EXPECT_EQ(bare.files.size(), 2u);
  EXPECT_EQ(bare.source, std::nullopt);
}

// Files of another version or shape hold no files, yet a folder they name still counts; text
// that is no JSON, cut anywhere, is the typed error.
TEST(CodeManifest, OtherShapesReadEmptyAndTornTextIsAManifestError) {
  const struct {
    const char* text;
    std::size_t files;
    std::optional<std::string> source;
  } cases[] = {
      {R"({"version": 1.0, "files": {"b": 5, "a": "1:1"}})", 2, std::nullopt},
      {R"({"version": 2, "files": {"a": "1:1"}, "source": "/old"})", 0, "/old"},
      {R"({"version": 1, "files": [], "source": ""})", 0, std::nullopt},
      {R"({"version": 1, "files": {}, "source": 7})", 0, std::nullopt},
      {"[1, 2]", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const manifest::CodeManifest read = manifest::decode_code_manifest(c.text);
    EXPECT_EQ(read.files.size(), c.files) << c.text;
    EXPECT_TRUE(read.files.is_object()) << c.text;
    EXPECT_EQ(read.source, c.source) << c.text;
  }
  const std::string saved = manifest::encode_code_manifest({{"a.py", "1:2"}}, "/src");
  for (std::size_t cut = 0; cut < saved.size(); ++cut) {
    EXPECT_THROW(manifest::decode_code_manifest(saved.substr(0, cut)), manifest::ManifestError) << cut;
  }
  EXPECT_THROW(manifest::decode_code_manifest("\xEF\xBB\xBF" + saved), manifest::ManifestError);
}

}  // namespace
