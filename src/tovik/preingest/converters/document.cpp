/*
 * Turns one file into Markdown by choosing a converter from its suffix, and holds the converters
 * for plain data, for zip archives and for several formats read by a command-line program. A run
 * starts in convert_document at depth 0 and goes through convert_into to one converter; a
 * container comes back through convert_member, which calls convert_into one level deeper. The same
 * Markdown object is passed all the way down, so every level adds to one text and draws on one
 * budget. Converters that need a program look it up first, then check the file where a check
 * applies, and run the program last.
 */
#include "tovik/preingest/converters/document.h"

#include <cstdio>

#include "tovik/preingest/convert.h"
#include "tovik/preingest/converters/formats.h"
#include "tovik/preingest/converters/image_size.h"
#include "tovik/preingest/converters/tables.h"
#include "tovik/preingest/converters/tool.h"
#include "tovik/preingest/converters/zip_reader.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"

namespace tovik::preingest::converters {
namespace {

namespace stdfs = std::filesystem;

// Parts of an Office Open XML package: far more than a real document has.
constexpr std::size_t kMaxPackageParts = 5000;

bool is_image(std::string_view ext) {
  for (std::string_view e : {".bmp", ".gif", ".jpeg", ".jpg", ".png", ".tif", ".tiff", ".webp"}) {
    if (ext == e) return true;
  }
  return false;
}

std::string file_text(const stdfs::path& file) { return decode_text(util::fs::read_file(file)); }

// Gives one decimal, so 123456789 pixels read "123.5". The largest 64-bit count needs 16
// characters here, well within the buffer.
std::string megapixels(std::uint64_t pixels) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(pixels) / 1e6);
  return buf;
}

// A child's output as UTF-8 text, appended.
void append_output(const std::string& output, Markdown& out) { out += util::text::decode_replace(output); }

}  // namespace

std::string convert_document(const stdfs::path& file, FileBudget& budget) {
  Markdown out(budget);
  convert_into(file, out, 0);
  return out.take();
}

// The lower-cased suffix picks the converter, while the suffix as written is handed on for
// messages. Spent time or a stop request ends the work here, before a converter starts.
void convert_into(const stdfs::path& file, Markdown& out, int depth) {
  out.budget().check();
  const std::string suffix = file_suffix(file);
  const std::string ext = util::text::ascii_lower(suffix);
  if (ext == ".pdf") return pdf_to_markdown(file, suffix, out);
  if (ext == ".docx") return pandoc_to_markdown(file, "docx", suffix, out);
  if (ext == ".htm" || ext == ".html") return pandoc_to_markdown(file, "html", suffix, out);
  if (ext == ".csv") return csv_to_markdown(file, out);
  if (ext == ".json" || ext == ".jsonl") return data_to_markdown(file, "json", out);
  if (ext == ".xml") return data_to_markdown(file, "xml", out);
  if (ext == ".xlsx") return xlsx_to_markdown(file, out);
  if (ext == ".pptx") return pptx_to_markdown(file, out);
  if (ext == ".xls") return xls_to_markdown(file, suffix, out);
  if (ext == ".ppt") return ppt_to_markdown(file, suffix, out);
  if (ext == ".eml") return eml_to_markdown(file, depth, out);
  if (ext == ".msg") return msg_to_markdown(file, suffix, depth, out);
  if (ext == ".zip") return zip_to_markdown(file, depth, out);
  if (ext == ".vsd" || ext == ".vsdx") return visio_to_markdown(file, suffix, out);
  if (is_image(ext)) return image_to_markdown(file, suffix, out);
  throw ConversionError("no converter for '" + suffix + "' files");
}

// The suffix of the name alone decides what happens to the bytes. Passthrough text is appended
// straight from memory, and anything else goes through a scratch file, because the converters take
// a path.
bool convert_member(std::string_view name, std::string_view bytes, Markdown& out, int depth) {
  const std::string ext = util::text::ascii_lower(file_suffix(stdfs::path(std::string(name))));
  if (ext.empty() || !is_supported(stdfs::path("x" + ext))) return false;
  if (is_passthrough_ext(ext)) {
    out += decode_text(bytes);
    return true;
  }
  // Passthrough members have already returned, so this bounds only members that need a converter.
  // An archive inside three others is itself converted at depth 3, and a PDF in it is refused here
  // while a text member still gets through. BudgetExceeded is thrown so that the attachment loop
  // in mail.cpp passes it on instead of noting it and continuing.
  if (depth >= MAX_NESTING) {
    throw BudgetExceeded("archives and messages nested more than " + std::to_string(MAX_NESTING) + " deep");
  }
  // Members never reach the disk under their own names: a scratch file named by its suffix only.
  ScratchDir scratch;
  const stdfs::path copy = scratch.path() / ("member" + ext);
  try {
    util::fs::write_file(copy, bytes);
  } catch (const util::fs::FsError&) {
    throw ConversionError("cannot write a scratch copy of " + std::string(name));
  }
  // The scratch directory must outlive this call, since the converter reads the copy from it.
  convert_into(copy, out, depth + 1);
  return true;
}

void check_zip_for_child(const stdfs::path& file, FileBudget& budget) {
  // The filter wants no member, so no content is asked for; inflate_all still has each one
  // inflated so that its real size is measured. The child unpacks the file in its own process,
  // where count_inflated cannot see it, so this has to come before the child runs.
  read_zip(file, {kMaxPackageParts, /*inflate_all=*/true}, [](std::string_view) { return false; }, budget);
}

void pdf_to_markdown(const stdfs::path& file, std::string_view suffix, Markdown& out) {
  const auto tool = require_tool("pdftotext", "poppler-utils", suffix);
  const ToolInput input(file);
  const std::string text =
      util::text::decode_replace(run_tool({tool.string(), "-layout", "-enc", "UTF-8", input.arg(), "-"}, out.budget()));
  // Pages end with a form feed.
  std::size_t from = 0;
  // Each form feed becomes a blank line: "A\fB\f" gives "A", a blank line, "B", a blank line, and
  // the rest after the loop is empty. Text without a form feed is appended whole by the last line.
  for (std::size_t feed = text.find('\f'); feed != std::string::npos; feed = text.find('\f', from)) {
    out += std::string_view(text).substr(from, feed - from);
    out += "\n\n";
    from = feed + 1;
  }
  out += std::string_view(text).substr(from);
}

void pandoc_to_markdown(const stdfs::path& file, std::string_view format, std::string_view suffix, Markdown& out) {
  const auto tool = require_tool("pandoc", "pandoc", suffix);
  // A .docx is a zip that pandoc unpacks itself; HTML is not, so it skips the check.
  if (format == "docx") check_zip_for_child(file, out.budget());
  const ToolInput input(file);
  append_output(
      run_tool({tool.string(), "--sandbox", "-f", std::string(format), "-t", "gfm", "--wrap=none", input.arg()},
               out.budget()),
      out);
}

void csv_to_markdown(const stdfs::path& file, Markdown& out) {
  const std::string text = file_text(file);
  pipe_table(csv_rows(text), out);
}

void data_to_markdown(const stdfs::path& file, std::string_view language, Markdown& out) {
  const std::string text = file_text(file);
  // A blank file yields nothing at all, not an empty fence, which lets zip_to_markdown drop its
  // heading too.
  if (util::text::strip(text).empty()) return;
  out += "```";
  out += language;
  out += '\n';
  out += text;
  // The closing fence must start its own line even when the file does not end with a line feed.
  out.end_line();
  out += "```\n";
}

void xls_to_markdown(const stdfs::path& file, std::string_view suffix, Markdown& out) {
  const auto tool = require_tool("xls2csv", "catdoc", suffix);
  const ToolInput input(file);
  const std::string csv = util::text::decode_replace(run_tool({tool.string(), "-d", "utf-8", input.arg()}, out.budget()));
  int sheet = 0;
  // Form feeds part the sheets. Blank pages are skipped before the counter moves, so "a\f\fb"
  // gives Sheet 1 and Sheet 2 without a gap.
  for (const auto page : util::text::split(csv, "\f")) {
    if (util::text::strip(page).empty()) continue;
    out += "## Sheet " + std::to_string(++sheet) + "\n\n";
    pipe_table(csv_rows(page), out);
    out += '\n';
  }
}

void ppt_to_markdown(const stdfs::path& file, std::string_view suffix, Markdown& out) {
  const auto tool = require_tool("catppt", "catdoc", suffix);
  const ToolInput input(file);
  append_output(run_tool({tool.string(), "-d", "utf-8", input.arg()}, out.budget()), out);
}

void image_to_markdown(const stdfs::path& file, std::string_view suffix, Markdown& out) {
  const auto tool = require_tool("tesseract", "tesseract-ocr", suffix);
  // Decoding costs memory by the pixel, whatever the file's size: a small file can describe a huge page.
  const auto pixels = image_pixels(util::fs::read_file(file));
  const std::uint64_t limit = out.budget().limits().max_image_pixels;
  // A size that cannot be read (a truncated header, a TIFF whose page list loops) is no size
  // that keeps to the limit.
  if (!pixels) {
    throw ConversionError("image size cannot be read from its header, so it cannot be held to the limit of " +
                          megapixels(limit) + " megapixels");
  }
  // An image of exactly the limit is let through.
  if (*pixels > limit) {
    throw ConversionError("image of " + megapixels(*pixels) + " megapixels is over the limit of " +
                          megapixels(limit) + " megapixels");
  }
  const ToolInput input(file);
  append_output(run_tool({tool.string(), input.arg(), "stdout"}, out.budget()), out);
}

void visio_to_markdown(const stdfs::path& file, std::string_view suffix, Markdown& out) {
  const auto tool = require_tool("vsd2text", "libvisio-tools", suffix);
  if (util::text::ascii_lower(suffix) == ".vsdx") check_zip_for_child(file, out.budget());
  const ToolInput input(file);
  append_output(run_tool({tool.string(), input.arg()}, out.budget()), out);
}

void zip_to_markdown(const stdfs::path& file, int depth, Markdown& out) {
  const auto members = read_zip(
      file, {MAX_MEMBERS},
      [](std::string_view name) {
        // This is the same test convert_member makes, so unsupported members are left out before
        // they are held in memory.
        const std::string ext = util::text::ascii_lower(file_suffix(stdfs::path(std::string(name))));
        return !ext.empty() && is_supported(stdfs::path("x" + ext));
      },
      out.budget());
  for (const auto& member : members) {
    // Two marks are kept: `body` tells whether the member added anything after its heading, and
    // `start` lets the heading be taken back with it.
    const std::size_t start = out.size();
    out += "## " + member.name + "\n\n";
    const std::size_t body = out.size();
    // An exception from a member is not caught here, so it ends the whole archive, unlike a failed
    // attachment of a mail.
    convert_member(member.name, member.bytes, out, depth);
    if (util::text::strip(out.view().substr(body)).empty()) {
      out.truncate(start);  // a member with nothing to say gets no heading
      continue;
    }
    out.end_line();
    out += '\n';
  }
}

}  // namespace tovik::preingest::converters
