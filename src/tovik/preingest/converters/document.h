#pragma once
// The document converter: Markdown of one office document, PDF, web page,
// mail, image, archive, data file or drawing, by the file's suffix.
//
//   .pdf                 pdftotext (poppler-utils)
//   .docx .htm .html     pandoc --sandbox
//   .csv                 pipe table (own reader)
//   .json .jsonl .xml    fenced text
//   .xlsx .pptx          their XML read from the zip (libarchive); sheets and slide tables as pipe tables
//   .xls .ppt            xls2csv, catppt (catdoc)
//   .eml                 GMime; an HTML-only body through pandoc; attachments converted too
//   .msg                 msgconvert (libemail-outlook-message-perl), then as .eml
//   images               tesseract (tesseract-ocr)
//   .zip                 every supported member
//   .vsd .vsdx           vsd2text (libvisio-tools)
//
// Every file is converted within one FileBudget (budget.h): its children and
// its in-process reading share one deadline, its Markdown and the bytes its
// archives inflate (at every level) are capped, archives nest at most
// MAX_NESTING deep and images are refused above MAX_IMAGE_PIXELS.

#include <filesystem>
#include <string>
#include <string_view>

#include "tovik/preingest/converters/budget.h"

namespace tovik::preingest::converters {

// Markdown of `file`, whose lower-cased suffix is a converter suffix. Throws
// ConverterMissingError (convert.h) when a program it needs is missing and
// ConversionError (budget.h) when the file cannot be converted within `budget`.
std::string convert_document(const std::filesystem::path& file, FileBudget& budget);

// Appends the Markdown of `file`, held `depth` archives or messages deep.
void convert_into(const std::filesystem::path& file, Markdown& out, int depth);

// Appends the Markdown of one member of an archive or message, held in memory,
// by the suffix of `name`; false (nothing appended) for a member of no supported kind.
bool convert_member(std::string_view name, std::string_view bytes, Markdown& out, int depth);

}  // namespace tovik::preingest::converters
