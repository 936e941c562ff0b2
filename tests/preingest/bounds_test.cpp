// Files that describe far more than they hold, each a bounded failure (or a
// bounded success) of that file: Markdown capped while it grows, archives
// capped across every level, each part converted once, tables no wider than
// their data, images refused by their pixel count, children held to a memory
// cap, and one time budget for all the work of a file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/corpus_files.h"
#include "support/hostile_files.h"
#include "support/office_files.h"
#include "support/temp_dir.h"
#include "tovik/preingest/convert.h"
#include "tovik/preingest/converters/budget.h"
#include "tovik/preingest/converters/image_size.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"

namespace tovik::preingest {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string csv_row(int fields, const std::string& value) {
  std::string row = value;
  for (int i = 1; i < fields; ++i) row += "," + value;
  return row + "\n";
}

std::string repeated_lines(int times, const std::string& line) {
  std::string out;
  for (int i = 0; i < times; ++i) out += line;
  return out;
}

// A program on a private PATH that stands in for a converter.
struct FakeTool {
  TempDir bin;
  std::optional<util::env::ScopedVar> path;
  FakeTool(const std::string& name, const std::string& script) {
    util::fs::atomic_write(bin / name, "#!/bin/sh\n" + script + "\n", {.new_file_mode = 0755});
    path.emplace("PATH", bin.path().string() + ":/usr/bin:/bin");
  }
};

TEST(ConversionBounds, EachHostileShapeIsABoundedResultOfItsFile) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
    std::string expected;  // in the warning when not ok, in the Markdown when ok
  };
  const std::vector<Case> cases = {
      {"flood.xlsx", testing::xlsx_shared_string_flood(1u << 20, 100, 100), false, "Markdown of more than 64 MiB"},
      {"wide.csv", csv_row(100000, "v") + repeated_lines(2000, "x\n"), false, "Markdown of more than 64 MiB"},
      {"nested.zip", testing::nested_zip_bomb(8, 19u << 20), false, "archives inflate to more than 100 MiB in all"},
      {"carrier.eml",
       testing::mail_with_attachment("Bundle", "See the attachment.", "bundle.zip", testing::nested_zip_bomb(8, 19u << 20)),
       false, "archives inflate to more than 100 MiB in all"},
      {"big.docx", testing::docx_inflating_to(30u << 20), false, "word/document.xml is larger than 20 MiB uncompressed"},
      {"huge.png", testing::png_claiming(19000, 19000), false,
       "image of 361.0 megapixels is over the limit of 100.0 megapixels"},
      {"looping.tif", testing::tiff_with_looping_pages(), false,
       "image size cannot be read from its header, so it cannot be held to the limit of 100.0 megapixels"},
      {"far.xlsx", testing::xlsx_far_column(500), true, "| 1 | 2 | far |"},
      {"ragged.csv", "a" + csv_row(100000, "") + repeated_lines(2000, "x,y\n"), true, "| x | y |"},
  };
  // Should a bound break, the children meet a stand-in that prints a little, never a real decoder
  // working on hundreds of megabytes.
  FakeTool pandoc("pandoc", "echo converted by pandoc");
  util::fs::atomic_write(pandoc.bin / "tesseract", "#!/bin/sh\necho read by tesseract\n", {.new_file_mode = 0755});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / c.name, c.bytes);
    EXPECT_LT(c.bytes.size(), 1u << 20) << "fixtures stay small on disk";
    const ConvertResult r = convert_file(dir / c.name);
    EXPECT_EQ(r.ok, c.ok) << (r.warnings.empty() ? "" : r.warnings[0]);
    if (c.ok) {
      EXPECT_THAT(r.md_text, HasSubstr(c.expected));
      EXPECT_LT(r.md_text.size(), 64u << 10) << "a table only as wide as its data";
    } else {
      ASSERT_EQ(r.warnings.size(), 1u);
      EXPECT_THAT(r.warnings[0], HasSubstr(c.expected));
    }
  }
}

TEST(ConversionBounds, EachPartIsConvertedOnceHoweverOftenItIsNamed) {
  TempDir dir;
  testing::write_file(dir / "sheets.xlsx", testing::xlsx_repeated_sheet(2000));
  testing::write_file(dir / "slides.pptx", testing::pptx_repeated_slide(2000));
  const ConvertResult sheets = convert_file(dir / "sheets.xlsx");
  ASSERT_TRUE(sheets.ok);
  EXPECT_EQ(count_of(sheets.md_text, "## "), 1u);
  EXPECT_EQ(count_of(sheets.md_text, "42"), 1u);
  const ConvertResult slides = convert_file(dir / "slides.pptx");
  ASSERT_TRUE(slides.ok);
  EXPECT_EQ(count_of(slides.md_text, "## Slide"), 1u);
  EXPECT_EQ(count_of(slides.md_text, "Once only"), 1u);
}

TEST(ConversionBounds, ChildrenRunUnderAMemoryCap) {
  TempDir dir;
  testing::write_file(dir / "guide.docx", testing::zip_archive({{"word/document.xml", "<w:document/>"}}));
  FakeTool pandoc("pandoc",
                  "exec python3 -c \"import sys\ntry:\n    b = bytearray(512 << 20)\nexcept MemoryError:\n"
                  "    sys.stderr.write('out of memory\\\\n'); sys.exit(3)\nprint('allocated')\"");
  converters::Limits limits = converters::default_limits();
  limits.child_memory_bytes = std::size_t{128} << 20;
  const ConvertResult capped = convert_file(dir / "guide.docx", limits);
  EXPECT_FALSE(capped.ok);
  EXPECT_THAT(capped.warnings.at(0), HasSubstr("pandoc failed (exit 3): out of memory (it may use 128 MiB of memory)"));
}

TEST(ConversionBounds, OneTimeBudgetServesAllTheWorkOfAFile) {
  TempDir dir;
  testing::Members pdfs;
  for (int i = 0; i < 5; ++i) pdfs.push_back({"report" + std::to_string(i) + ".pdf", testing::pdf_of_lines({"page"})});
  testing::write_file(dir / "reports.eml", testing::mail_with_attachments("Reports", "Five reports attached.", pdfs));
  // Each start is written down; the converter then never ends by itself.
  FakeTool pdftotext("pdftotext", "echo started >> '" + (dir / "starts").string() + "'\nexec sleep infinity");
  converters::Limits limits = converters::default_limits();
  limits.time = std::chrono::seconds(1);
  const ConvertResult r = convert_file(dir / "reports.eml", limits);
  EXPECT_FALSE(r.ok);
  // The first attachment spent the message's budget; no other attachment got a budget of its own. (A machine
  // too busy to start even the first converter within the second has the message's own reading go past it.)
  const bool started = stdfs::exists(dir / "starts");
  EXPECT_THAT(r.warnings.at(0), HasSubstr(std::string(started ? "pdftotext" : "conversion") +
                                          " went past the file's time budget of 1 s"));
  if (started) {
    EXPECT_EQ(util::fs::read_file(dir / "starts"), "started\n");
  }
}

TEST(ImageSize, PixelsComeFromTheHeaderOfEveryFormat) {
  TempDir dir;
  const auto images = testing::text_images({"PIXELS"}, dir / "img");
  ASSERT_GE(images.size(), 8u) << "every image format is made here";
  std::optional<std::uint64_t> png;
  for (const auto& image : images) {
    if (image.extension() == ".png") png = converters::image_pixels(util::fs::read_file(image));
  }
  ASSERT_TRUE(png);
  EXPECT_GT(*png, 0u);
  for (const auto& image : images) {
    SCOPED_TRACE(image.filename().string());
    EXPECT_EQ(converters::image_pixels(util::fs::read_file(image)), png);
  }
  EXPECT_EQ(converters::image_pixels(testing::png_claiming(19000, 19000)), 361000000u);
  // A TIFF whose page list loops, a truncated header, and no image at all.
  EXPECT_EQ(converters::image_pixels(testing::tiff_with_looping_pages()), std::nullopt);
  EXPECT_EQ(converters::image_pixels(testing::png_claiming(10, 10).substr(0, 20)), std::nullopt);
  EXPECT_EQ(converters::image_pixels("plain text"), std::nullopt);
}

}  // namespace
}  // namespace tovik::preingest
