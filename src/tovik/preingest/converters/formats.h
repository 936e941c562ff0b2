#pragma once
// One function per kind of document; convert_document (document.h) picks one
// by suffix. Each returns Markdown or throws ConversionError (tool.h) or
// ConverterMissingError (convert.h). `suffix` is the file's suffix as written.

#include <filesystem>
#include <string>
#include <string_view>

namespace tovik::preingest::converters {

std::string pdf_to_markdown(const std::filesystem::path& file, std::string_view suffix);
// pandoc from `format` ("docx", "html") to GitHub Markdown, without network or file access.
std::string pandoc_to_markdown(const std::filesystem::path& file, std::string_view format, std::string_view suffix);
std::string csv_to_markdown(const std::filesystem::path& file);
std::string data_to_markdown(const std::filesystem::path& file, std::string_view language);
std::string xlsx_to_markdown(const std::filesystem::path& file);
std::string pptx_to_markdown(const std::filesystem::path& file);
std::string xls_to_markdown(const std::filesystem::path& file, std::string_view suffix);
std::string ppt_to_markdown(const std::filesystem::path& file, std::string_view suffix);
std::string eml_to_markdown(const std::filesystem::path& file, int depth);
std::string msg_to_markdown(const std::filesystem::path& file, std::string_view suffix, int depth);
std::string image_to_markdown(const std::filesystem::path& file, std::string_view suffix);
std::string zip_to_markdown(const std::filesystem::path& file, int depth);
std::string visio_to_markdown(const std::filesystem::path& file, std::string_view suffix);

}  // namespace tovik::preingest::converters
