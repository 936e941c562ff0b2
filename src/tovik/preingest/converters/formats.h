#pragma once
// One function per kind of document; convert_into (document.h) picks one by
// suffix. Each appends Markdown to `out` within its budget, or throws
// ConversionError (budget.h) or ConverterMissingError (convert.h). `suffix`
// is the file's suffix as written; `depth` counts the archives and messages
// that hold the file.

#include <filesystem>
#include <string_view>

#include "tovik/preingest/converters/budget.h"

namespace tovik::preingest::converters {

void pdf_to_markdown(const std::filesystem::path& file, std::string_view suffix, Markdown& out);
// pandoc from `format` ("docx", "html") to GitHub Markdown, without network or file access.
void pandoc_to_markdown(const std::filesystem::path& file, std::string_view format, std::string_view suffix,
                        Markdown& out);
void csv_to_markdown(const std::filesystem::path& file, Markdown& out);
void data_to_markdown(const std::filesystem::path& file, std::string_view language, Markdown& out);
void xlsx_to_markdown(const std::filesystem::path& file, Markdown& out);
void pptx_to_markdown(const std::filesystem::path& file, Markdown& out);
void xls_to_markdown(const std::filesystem::path& file, std::string_view suffix, Markdown& out);
void ppt_to_markdown(const std::filesystem::path& file, std::string_view suffix, Markdown& out);
void eml_to_markdown(const std::filesystem::path& file, int depth, Markdown& out);
void msg_to_markdown(const std::filesystem::path& file, std::string_view suffix, int depth, Markdown& out);
void image_to_markdown(const std::filesystem::path& file, std::string_view suffix, Markdown& out);
void zip_to_markdown(const std::filesystem::path& file, int depth, Markdown& out);
void visio_to_markdown(const std::filesystem::path& file, std::string_view suffix, Markdown& out);

// Refuses a zip that another program will unpack (.docx, .vsdx) when its
// members inflate past the limits the in-process readers keep.
void check_zip_for_child(const std::filesystem::path& file, FileBudget& budget);

}  // namespace tovik::preingest::converters
