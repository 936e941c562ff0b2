#pragma once
// Small real office files made at test time: zips written here (stored or
// deflated, any member names, hostile ones included), PDFs of text lines,
// spreadsheets and slide decks from their XML, mail, and images of text
// rendered by the Debian tools the converters use.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tovik::testing {

using Members = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// A zip archive of `members`, deflated unless `store`.
std::string zip_archive(const Members& members, bool store = false);

// A one-page PDF showing `lines` in Helvetica at `points` size.
std::string pdf_of_lines(const std::vector<std::string>& lines, int points = 12);

// A workbook of named sheets, each rows of cells (strings through the shared-string table).
std::string xlsx_workbook(const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>& sheets);

// Converts Markdown with pandoc into `format` ("docx", "pptx"); empty when pandoc is missing.
std::string pandoc_document(const std::string& markdown, const std::string& format);

// A MIME mail with a plain body and one attachment.
std::string mail_with_attachment(const std::string& subject, const std::string& body, const std::string& attachment_name,
                                 const std::string& attachment_bytes);
// The same with any number of attachments (name, bytes).
std::string mail_with_attachments(const std::string& subject, const std::string& body, const Members& attachments);

// A Visio drawing (.vsdx) with one page whose shapes hold `texts`.
std::string vsdx_drawing(const std::vector<std::string>& texts);

// Images of `lines` (rendered from a PDF by pdftoppm, then written in each
// format) into `dir` as text.<ext> for ext in png jpg jpeg tif tiff bmp gif webp;
// returns the files made (a format whose tool is missing is left out).
std::vector<std::filesystem::path> text_images(const std::vector<std::string>& lines, const std::filesystem::path& dir);

}  // namespace tovik::testing
