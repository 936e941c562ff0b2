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
//   .zip                 every supported member, with limits on depth, count and size
//   .vsd .vsdx           vsd2text (libvisio-tools)

#include <filesystem>
#include <string>
#include <string_view>

namespace tovik::preingest::converters {

// Limits for archives and attachments, which convert members in turn.
inline constexpr int MAX_NESTING = 3;                      // archive in archive in archive
inline constexpr std::size_t MAX_MEMBERS = 1000;          // entries of one archive
inline constexpr std::size_t MAX_MEMBER_BYTES = 20u << 20;  // one member, uncompressed
inline constexpr std::size_t MAX_ARCHIVE_BYTES = 100u << 20;  // all members of one archive, uncompressed

// Markdown of `file`, whose lower-cased suffix is a converter suffix.
// `depth` counts the archives and messages that hold it. Throws
// ConverterMissingError (convert.h) when a program it needs is missing and
// ConversionError (tool.h) when the file cannot be converted.
std::string convert_document(const std::filesystem::path& file, int depth = 0);

// Markdown of one member of an archive or message, held in memory, by the
// suffix of `name`; empty for a member of no supported kind.
std::string convert_member(std::string_view name, std::string_view bytes, int depth);

}  // namespace tovik::preingest::converters
