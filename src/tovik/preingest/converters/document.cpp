#include "tovik/preingest/converters/document.h"

#include <fstream>

#include "tovik/preingest/convert.h"
#include "tovik/preingest/converters/formats.h"
#include "tovik/preingest/converters/tables.h"
#include "tovik/preingest/converters/tool.h"
#include "tovik/preingest/converters/zip_reader.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"

namespace tovik::preingest::converters {
namespace {

namespace stdfs = std::filesystem;

bool is_image(std::string_view ext) {
  for (std::string_view e : {".bmp", ".gif", ".jpeg", ".jpg", ".png", ".tif", ".tiff", ".webp"}) {
    if (ext == e) return true;
  }
  return false;
}

std::string file_text(const stdfs::path& file) { return decode_text(util::fs::read_file(file)); }

// An absolute path, so that a file named "-x" never reads as an option.
std::string arg(const stdfs::path& file) { return stdfs::absolute(file).string(); }

}  // namespace

std::string convert_document(const stdfs::path& file, int depth) {
  const std::string suffix = file_suffix(file);
  const std::string ext = util::text::ascii_lower(suffix);
  if (ext == ".pdf") return pdf_to_markdown(file, suffix);
  if (ext == ".docx") return pandoc_to_markdown(file, "docx", suffix);
  if (ext == ".htm" || ext == ".html") return pandoc_to_markdown(file, "html", suffix);
  if (ext == ".csv") return csv_to_markdown(file);
  if (ext == ".json" || ext == ".jsonl") return data_to_markdown(file, "json");
  if (ext == ".xml") return data_to_markdown(file, "xml");
  if (ext == ".xlsx") return xlsx_to_markdown(file);
  if (ext == ".pptx") return pptx_to_markdown(file);
  if (ext == ".xls") return xls_to_markdown(file, suffix);
  if (ext == ".ppt") return ppt_to_markdown(file, suffix);
  if (ext == ".eml") return eml_to_markdown(file, depth);
  if (ext == ".msg") return msg_to_markdown(file, suffix, depth);
  if (ext == ".zip") return zip_to_markdown(file, depth);
  if (ext == ".vsd" || ext == ".vsdx") return visio_to_markdown(file, suffix);
  if (is_image(ext)) return image_to_markdown(file, suffix);
  throw ConversionError("no converter for '" + suffix + "' files");
}

std::string convert_member(std::string_view name, std::string_view bytes, int depth) {
  const std::string ext = util::text::ascii_lower(file_suffix(stdfs::path(std::string(name))));
  if (ext.empty() || !is_supported(stdfs::path("x" + ext))) return "";
  if (is_passthrough_ext(ext)) return decode_text(bytes);
  if (depth >= MAX_NESTING) throw ConversionError("archives and messages nested more than " + std::to_string(MAX_NESTING) + " deep");
  // Members never reach the disk under their own names: a scratch file named by its suffix only.
  ScratchDir scratch;
  const stdfs::path copy = scratch.path() / ("member" + ext);
  {
    std::ofstream out(copy, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw ConversionError("cannot write a scratch copy of " + std::string(name));
  }
  return convert_document(copy, depth + 1);
}

std::string pdf_to_markdown(const stdfs::path& file, std::string_view suffix) {
  const auto tool = require_tool("pdftotext", "poppler-utils", suffix);
  std::string text = util::text::decode_replace(run_tool({tool.string(), "-layout", "-enc", "UTF-8", arg(file), "-"}));
  // Pages end with a form feed.
  std::string out;
  for (const char c : text) {
    if (c == '\f') {
      out += "\n\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string pandoc_to_markdown(const stdfs::path& file, std::string_view format, std::string_view suffix) {
  const auto tool = require_tool("pandoc", "pandoc", suffix);
  return util::text::decode_replace(run_tool(
      {tool.string(), "--sandbox", "-f", std::string(format), "-t", "gfm", "--wrap=none", arg(file)}));
}

std::string csv_to_markdown(const stdfs::path& file) { return pipe_table(parse_csv(file_text(file))); }

std::string data_to_markdown(const stdfs::path& file, std::string_view language) {
  std::string text = file_text(file);
  if (util::text::strip(text).empty()) return "";
  if (!text.ends_with('\n')) text += '\n';
  return "```" + std::string(language) + "\n" + text + "```\n";
}

std::string xls_to_markdown(const stdfs::path& file, std::string_view suffix) {
  const auto tool = require_tool("xls2csv", "catdoc", suffix);
  const std::string csv = util::text::decode_replace(run_tool({tool.string(), "-d", "utf-8", arg(file)}));
  std::string out;
  int sheet = 0;
  for (const auto page : util::text::split(csv, "\f")) {
    if (util::text::strip(page).empty()) continue;
    out += "## Sheet " + std::to_string(++sheet) + "\n\n" + pipe_table(parse_csv(page)) + "\n";
  }
  return out;
}

std::string ppt_to_markdown(const stdfs::path& file, std::string_view suffix) {
  const auto tool = require_tool("catppt", "catdoc", suffix);
  return util::text::decode_replace(run_tool({tool.string(), "-d", "utf-8", arg(file)}));
}

std::string image_to_markdown(const stdfs::path& file, std::string_view suffix) {
  const auto tool = require_tool("tesseract", "tesseract-ocr", suffix);
  return util::text::decode_replace(run_tool({tool.string(), arg(file), "stdout"}));
}

std::string visio_to_markdown(const stdfs::path& file, std::string_view suffix) {
  const auto tool = require_tool("vsd2text", "libvisio-tools", suffix);
  return util::text::decode_replace(run_tool({tool.string(), arg(file)}));
}

std::string zip_to_markdown(const stdfs::path& file, int depth) {
  const ZipLimits limits{MAX_MEMBERS, MAX_MEMBER_BYTES, MAX_ARCHIVE_BYTES};
  const auto members = read_zip(file, limits, [](std::string_view name) {
    const std::string ext = util::text::ascii_lower(file_suffix(stdfs::path(std::string(name))));
    return !ext.empty() && is_supported(stdfs::path("x" + ext));
  });
  std::string out;
  for (const auto& member : members) {
    const std::string text = convert_member(member.name, member.bytes, depth);
    if (util::text::strip(text).empty()) continue;
    out += "## " + member.name + "\n\n" + text;
    if (!out.ends_with('\n')) out += '\n';
    out += '\n';
  }
  return out;
}

}  // namespace tovik::preingest::converters
