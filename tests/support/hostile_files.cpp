/*
 * Builds, in memory, office documents and images whose cost to a reader is out of proportion to
 * their content: text that expands, parts referenced many times, huge claimed dimensions and a
 * page chain that loops. Each public function returns the bytes of one complete file as a string.
 * The office builders write only a few XML parts and pack them with zip_archive, sharing the
 * workbook helpers; the PNG is put together from checksummed chunks. Arguments set how far a file
 * expands, so a test can place it on either side of a limit.
 */
#include "support/hostile_files.h"

#include <zlib.h>

#include "support/office_files.h"

namespace tovik::testing {
namespace {

// Holds the single relationship rId1, so each sheet element passed to workbook() must use that id
// to reach sheet1.xml.
const std::string kWorkbookRels =
    "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>";

std::string workbook(const std::string& sheets) {
  return "<workbook xmlns:r=\"r\"><sheets>" + sheets + "</sheets></workbook>";
}

// Turns a zero-based index into spreadsheet letters. There is no zero digit, hence the n - 1 in
// each step: 0 gives A, 25 gives Z, and 26 starts with n = 27, adds A, goes on with n = 1 and
// gives AA.
std::string column_name(int index) {
  std::string name;
  for (int n = index + 1; n > 0; n = (n - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  return name;
}

void put32be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// A chunk is length, type, data and CRC. The length counts the data alone, while the CRC covers
// type and data but not the length.
std::string png_chunk(const std::string& type, const std::string& data) {
  std::string chunk;
  put32be(chunk, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  chunk += body;
  put32be(chunk, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return chunk;
}

}  // namespace

// Every cell has type "s" and value 0, an index to the one shared string, so the text is stored
// once but read rows * columns times: 1,000 bytes in 100 rows of 10 columns become 1,000,000
// characters.
std::string xlsx_shared_string_flood(std::size_t string_bytes, int rows, int columns) {
  std::string sheet = "<worksheet><sheetData>";
  for (int r = 0; r < rows; ++r) {
    sheet += "<row r=\"" + std::to_string(r + 1) + "\">";
    for (int c = 0; c < columns; ++c) {
      sheet += "<c r=\"" + column_name(c) + std::to_string(r + 1) + "\" t=\"s\"><v>0</v></c>";
    }
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  return zip_archive({{"xl/workbook.xml", workbook("<sheet name=\"flood\" r:id=\"rId1\"/>")},
                      {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                      {"xl/sharedStrings.xml", "<sst><si><t>" + std::string(string_bytes, 'x') + "</t></si></sst>"},
                      {"xl/worksheets/sheet1.xml", sheet}});
}

std::string xlsx_far_column(int rows) {
  std::string sheet = "<worksheet><sheetData>";
  for (int r = 1; r <= rows; ++r) {
    const std::string n = std::to_string(r);
    sheet += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c><c r=\"B" + n + "\"><v>" +
             std::to_string(r * 2) + "</v></c>";
    // XFD is column 16,384, the last one a sheet can have. Only row 1 uses it, so a reader that
    // fills a dense grid would hold 1,638,400 cells for 100 rows in which 201 are present.
    if (r == 1) sheet += "<c r=\"XFD1\"><v>far</v></c>";
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  return zip_archive({{"xl/workbook.xml", workbook("<sheet name=\"far\" r:id=\"rId1\"/>")},
                      {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                      {"xl/worksheets/sheet1.xml", sheet}});
}

// The sheets have different names but share rId1, so a reader that follows each entry parses the
// same part `times` times.
std::string xlsx_repeated_sheet(int times) {
  std::string sheets;
  for (int i = 0; i < times; ++i) sheets += "<sheet name=\"again" + std::to_string(i) + "\" r:id=\"rId1\"/>";
  return zip_archive({{"xl/workbook.xml", workbook(sheets)},
                      {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                      {"xl/worksheets/sheet1.xml",
                       "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>42</v></c></row></sheetData></worksheet>"}});
}

std::string pptx_repeated_slide(int times) {
  std::string ids;
  // Slide ids start at 256, the lowest the format allows, and differ from each other, while all of
  // them point to the one slide part.
  for (int i = 0; i < times; ++i) ids += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId1\"/>";
  return zip_archive(
      {{"ppt/presentation.xml", "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\"><p:sldIdLst>" + ids +
                                    "</p:sldIdLst></p:presentation>"},
       {"ppt/_rels/presentation.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Target=\"slides/slide1.xml\"/></Relationships>"},
       {"ppt/slides/slide1.xml",
        "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>Once only</a:t></a:r></a:p>"
        "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>"}});
}

// The expansion shows only at the second level: the outer archive holds whole workbooks, and
// opening all of them inflates copies * member_bytes in total, so 10 copies of 1,000,000 bytes
// make 10 MB.
std::string nested_zip_bomb(int copies, std::size_t member_bytes) {
  // Each inner workbook's sheet is mostly blank: it inflates to member_bytes and says nothing.
  const std::string inner =
      zip_archive({{"xl/workbook.xml", workbook("<sheet name=\"blank\" r:id=\"rId1\"/>")},
                   {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                   {"xl/worksheets/sheet1.xml", "<worksheet>" + std::string(member_bytes, ' ') + "</worksheet>"}});
  Members outer;
  for (int i = 0; i < copies; ++i) outer.push_back({"part" + std::to_string(i) + ".xlsx", inner});
  return zip_archive(outer);
}

// Here the expanded part is real text in a single run, so it also reaches the extracted output;
// the part is larger than `bytes` by its tags.
std::string docx_inflating_to(std::size_t bytes) {
  return zip_archive({{"[Content_Types].xml", "<Types/>"},
                      {"word/document.xml", "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>" +
                                                std::string(bytes, 'A') + "</w:t></w:r></w:p></w:body></w:document>"}});
}

// Only the header depends on the claimed size: the file stays 65 bytes long for any width and
// height, so a reader that allocates from the header does so without matching pixel data.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  put32be(ihdr, width);
  put32be(ihdr, height);
  // The length is passed because the literal contains zero bytes, which would otherwise end the
  // string early; the IDAT data below needs it for the same reason.
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  png += png_chunk("IHDR", ihdr);
  png += png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  png += png_chunk("IEND", "");
  return png;
}

std::string tiff_with_looping_pages() {
  // Header, then at offset 8 a page of no entries whose "next page" is itself.
  return std::string("II*\0\x08\0\0\0\0\0\x08\0\0\0", 14);
}

}  // namespace tovik::testing
