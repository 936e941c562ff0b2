// Suffix rules, text reading and the confidence scoring of one conversion.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "tovik/preingest/convert.h"

namespace tovik::preingest {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

TEST(ConvertSuffix, NamesAndTheirSuffixes) {
  struct Case {
    const char* name;
    const char* suffix;
    bool supported;
  };
  // The suffix runs from the last dot and keeps its case, while support is decided without regard
  // to case. A leading or closing dot gives no suffix, and a name without a suffix counts as
  // supported.
  for (const Case& c : {Case{"README.MD", ".MD", true}, {"notes.Txt", ".Txt", true}, {"report.PDF", ".PDF", true},
                        {"archive.tar.gz", ".gz", false}, {"report.doc", ".doc", false}, {".gitignore", "", true},
                        {"LICENSE", "", true}, {"notes.", "", true}, {"dir/a.vsdx", ".vsdx", true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_suffix(c.name), c.suffix);
    EXPECT_EQ(is_supported(c.name), c.supported);
  }
  EXPECT_EQ(all_supported_exts().size(), 29u);
}

TEST(ConvertSuffix, UnsupportedSuffixListsTheSupportedOnes) {
  try {
    // The test makes no such file: the suffix is refused before anything is read, and by an
    // exception, whereas the missing gone.md below gives a result with ok false.
    convert_file("report.doc");
    FAIL();
  } catch (const UnsupportedExtensionError& e) {
    EXPECT_STREQ(e.what(),
                 "Unsupported extension '.doc' — supported: .bmp, .csv, .docx, .eml, .gif, .htm, .html, .jpeg, .jpg, "
                 ".json, .jsonl, .markdown, .md, .msg, .pdf, .png, .ppt, .pptx, .rst, .tif, .tiff, .txt, .vsd, .vsdx, "
                 ".webp, .xls, .xlsx, .xml, .zip");
  }
}

TEST(ConvertText, DecodingLineEndsAndSniffing) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string text_or_warning;
  };
  // A file without a suffix is sniffed for a NUL in its first 8192 bytes: index 8191 is the last
  // one looked at, index 8192 the first one past it.
  std::string nul_at_8191(8192, 'a');
  nul_at_8191[8191] = '\0';
  std::string nul_at_8192(8193, 'a');
  nul_at_8192[8192] = '\0';
  // In an ok case an empty text means that just the success is checked. nul.txt passes despite its
  // NUL because it has a text suffix, and the byte E9, which is not valid UTF-8 here, is read as
  // é.
  const std::vector<Case> cases = {
      {"bom.md", "\xEF\xBB\xBFhello\r\nworld\rend", true, "hello\nworld\nend"},
      {"latin.txt", "caf\xE9 ok", true, "caf\xC3\xA9 ok"},
      {"README", "plain readme", true, "plain readme"},
      {"LICENSE", nul_at_8191, false, "binary file — skipping"},
      {"NOTICE", nul_at_8192, true, ""},
      {"nul.txt", std::string("a\0b", 3), true, ""},
      {"blank.md", " \n\t\n", false, "conversion produced empty output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write(c.name, c.bytes);
    const ConvertResult r = convert_file(dir / c.name);
    EXPECT_EQ(r.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.confidence, 0.0);
      EXPECT_THAT(r.warnings, ElementsAre(c.text_or_warning));
    } else if (!c.text_or_warning.empty()) {
      EXPECT_EQ(r.md_text, c.text_or_warning);
      EXPECT_EQ(r.confidence, 1.0);
    }
  }
  EXPECT_EQ(convert_file(dir / "blank.md").md_text, " \n\t\n");
  const ConvertResult missing = convert_file(dir / "gone.md");
  EXPECT_FALSE(missing.ok);
  EXPECT_THAT(missing.warnings.at(0), HasSubstr("read error: "));
}

struct ScoreCase {
  const char* name;
  std::string path;
  std::string text;
  std::uintmax_t size;
  double confidence;
  std::vector<std::string> warnings;
};

// Builds one table with the given cell counts. The separator is two cells wide whatever the counts
// are and is not scored as a row: four counts give "1/4 rows".
std::string rows(const std::vector<int>& cells) {
  std::string out;
  bool first = true;
  for (int n : cells) {
    out += "|";
    for (int i = 0; i < n; ++i) out += " c |";
    out += "\n";
    if (first) {
      out += "| --- | --- |\n";
      first = false;
    }
  }
  return out;
}

TEST(ConvertScore, Heuristics) {
  const std::string hundred(100, 'x');
  // Scores start at 1.0. Output under 2% of the source size takes 0.45. Irregular rows take 0.7
  // times their share once it is above 0.2, so 1/4 takes 0.175 and 3/6 takes 0.35. Three or more
  // images without alt text take 0.04 each, up to 0.20. A size of 1 keeps the sparse rule out of a
  // case.
  const std::vector<ScoreCase> cases = {
      {"sparse", "a.pdf", hundred, 100000, 0.55, {"very sparse extraction (output is 0.1% of source size)"}},
      {"ratio 0.0199", "a.pdf", std::string(199, 'x'), 10000, 0.55, {"very sparse extraction (output is 2.0% of source size)"}},
      {"ratio 0.02", "a.pdf", std::string(200, 'x'), 10000, 1.0, {}},
      {"markdown never sparse", "a.md", "x", 100000, 1.0, {}},
      {"no suffix can be sparse", "README", "x", 100000, 0.55, {"very sparse extraction (output is 0.0% of source size)"}},
      {"3 3 3 6", "a.pdf", rows({3, 3, 3, 6}), 1, 0.825, {"likely broken table layout (1/4 rows have irregular cell count)"}},
      {"five rows ratio 0.2", "a.pdf", rows({3, 3, 3, 3, 6}), 1, 1.0, {}},
      {"three rows never judged", "a.pdf", rows({1, 6, 9}), 1, 1.0, {}},
      {"3 and 4 mixed", "a.pdf", rows({3, 4, 4, 3, 4, 3}), 1, 1.0, {}},
      {"two tables 3 and 6", "a.pdf", rows({3, 3, 3}) + rows({6, 6, 6}), 1, 0.65,
       {"likely broken table layout (3/6 rows have irregular cell count)"}},
      {"CR LF rows are no rows", "a.pdf", "| a | b |\r\n| a |\r\n| a | b | c | d | e |\r\n| a |\r\n", 1, 1.0, {}},
      {"two empty images", "a.pdf", "![](a) ![](b)", 1, 1.0, {}},
      {"three empty images", "a.pdf", "![](a) ![](b) ![](c)", 1, 0.88, {"3 image(s) have no alt text / description"}},
      {"six empty images capped", "a.pdf", "![](a)![](a)![](a)![](a)![](a)![](a)", 1, 0.8,
       {"6 image(s) have no alt text / description"}},
      {"image with alt", "a.pdf", "![x](a) ![ ](b) ![x](c)", 1, 1.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConvertResult r{c.path, c.text};
    // Scoring must replace old warnings, not add to them.
    r.warnings = {"stale"};
    detail::score_inplace(r, c.size);
    EXPECT_TRUE(r.ok);
    EXPECT_DOUBLE_EQ(r.confidence, c.confidence);
    EXPECT_EQ(r.warnings, c.warnings);
  }
}

TEST(ConvertScore, AllPenaltiesTogetherReachZero) {
  // Six of nine rows are irregular, whichever width is the norm, and five empty images reach the
  // cap of 0.20. With 0.45 for sparse text that leaves 0.35, which 3/6 irregular rows already use
  // up above, so the score ends at exactly zero.
  ConvertResult r{"a.pdf", rows({3, 3, 3}) + rows({6, 6, 6}) + rows({9, 9, 9}) + "![](a)![](a)![](a)![](a)![](a)"};
  detail::score_inplace(r, 100000000);
  EXPECT_EQ(r.confidence, 0.0);
  EXPECT_EQ(r.warnings.size(), 3u);
}

}  // namespace
}  // namespace tovik::preingest
