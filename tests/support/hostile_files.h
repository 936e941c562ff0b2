#pragma once
// Small files that hold a great deal: each describes far more than its size
// (shared strings named by thousands of cells, archives of archives, a page of
// a billion pixels), for tests of the conversion's bounds. Made at test time;
// none is more than a few hundred kilobytes.

#include <cstdint>
#include <string>

namespace tovik::testing {

// A workbook whose one shared string of `string_bytes` is named by rows × columns cells.
std::string xlsx_shared_string_flood(std::size_t string_bytes, int rows, int columns);
// A workbook of `rows` rows of two cells, and one cell at column XFD of the first row.
std::string xlsx_far_column(int rows);
// A workbook whose `times` <sheet> entries all name one worksheet.
std::string xlsx_repeated_sheet(int times);
// A slide deck whose `times` slide entries all name one slide.
std::string pptx_repeated_slide(int times);
// A zip of `copies` workbooks, each of whose sheet inflates to `member_bytes` of blanks.
std::string nested_zip_bomb(int copies, std::size_t member_bytes);
// A .docx whose document.xml inflates to `bytes`.
std::string docx_inflating_to(std::size_t bytes);
// A PNG that says it is width × height pixels (its image data a stub).
std::string png_claiming(std::uint32_t width, std::uint32_t height);
// A TIFF whose list of pages leads back to itself, so its size can never be added up.
std::string tiff_with_looping_pages();

}  // namespace tovik::testing
