/*
 * Builds test documents in memory as byte strings: the ZIP, PDF, BMP, GIF and mail layouts are
 * written out by hand, with zlib for compression and checksums. zip_archive is the base of the
 * workbook and the drawing, which hand it a list of named XML parts. pandoc_document and
 * text_images run outside programs through run_out and give an empty result when the program they
 * depend on is not found. text_images also writes to disk: it renders the page from pdf_of_lines
 * and passes the pixels through read_ppm to bmp_of and gif_of. The functions share no state, so
 * they can be called in any order.
 */
#include "support/office_files.h"

#include <zlib.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "support/corpus_files.h"
#include "support/time_bounds.h"
#include "tovik/util/fs.h"
#include "tovik/util/process.h"

namespace tovik::testing {
namespace {

namespace stdfs = std::filesystem;

// Low byte first, the order ZIP, BMP and GIF use, whatever the machine's own order. Bits above the
// sixteenth are dropped: 0x12345 is written as 45 23.
void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
// Low half first, so the ZIP signature 0x04034b50 comes out as the bytes 50 4b 03 04, "PK" and two
// more.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// A bare deflate stream: the negative window size leaves out zlib's own header and checksum, which
// a ZIP member must not have, as its CRC is in the ZIP header.
std::string raw_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // Room for the worst case is made beforehand, so that one deflate call with Z_FINISH can end the
  // stream; total_out then cuts the string to what was written.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Works one character at a time, so the ampersand of an entity just written is not escaped again:
// a<b gives a&lt;b. The double quote is replaced too, since sheet names go inside a double-quoted
// attribute.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// Returns the command's standard output and throws with its standard error when the status is not
// zero, so a tool that fails stops the test with its own message. Without `input` the stdin option
// stays unset.
std::string run_out(const std::vector<std::string>& argv, const std::optional<std::string>& input = std::nullopt) {
  util::process::RunOptions options;
  options.stdin_data = input;
  options.timeout = scaled(std::chrono::seconds(120));
  const auto r = util::process::run(argv, options);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
  return r.out;
}

// Three bytes a pixel, rows from the top down with no padding, so pixel (x, y) starts at (y *
// width + x) * 3.
struct Pixmap {
  int width = 0, height = 0;
  std::string rgb;
};

// Reads the binary form of PPM (P6), taking each sample as one byte.
Pixmap read_ppm(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string magic;
  int maxval = 0;
  Pixmap p;
  in >> magic >> p.width >> p.height >> maxval;
  // One whitespace byte parts the header from the pixels, and >> leaves it unread. Without this
  // step each colour sample would be one byte out of place. Skipping all whitespace would be wrong
  // as well, since a pixel byte may have the value of a space or newline.
  in.get();
  p.rgb.assign(std::istreambuf_iterator<char>(in), {});
  // Too few pixel bytes are refused here because bmp_of and gif_of index `rgb` by width and height
  // with no check of their own. Bytes past the end of the picture are let through and not used.
  if (magic != "P6" || p.rgb.size() < static_cast<std::size_t>(p.width * p.height * 3)) throw std::runtime_error("bad PPM");
  return p;
}

// An uncompressed BMP of 24 bits a pixel: a 14-byte file header, a 40-byte info header, then the
// rows.
std::string bmp_of(const Pixmap& p) {
  // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes, and (15 + 3) &
  // ~3 makes the row 16.
  const int row = (p.width * 3 + 3) & ~3;
  std::string out = "BM";
  put32(out, static_cast<std::uint32_t>(54 + row * p.height));
  put32(out, 0);
  put32(out, 54);
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(p.width));
  put32(out, static_cast<std::uint32_t>(p.height));
  put16(out, 1);
  put16(out, 24);
  // The rest of the info header: compression, image size, two resolutions and two colour counts.
  // Zero means uncompressed, and an uncompressed image may leave its size at zero.
  for (int i = 0; i < 6; ++i) put32(out, 0);
  // A positive height in the header means the bottom row is stored first, so the rows are taken
  // from last to first.
  for (int y = p.height - 1; y >= 0; --y) {
    std::string line;
    for (int x = 0; x < p.width; ++x) {
      const char* px = &p.rgb[static_cast<std::size_t>((y * p.width + x) * 3)];
      // BMP stores blue, green, red, the reverse of the pixmap's order.
      line += px[2];
      line += px[1];
      line += px[0];
    }
    line.resize(static_cast<std::size_t>(row), '\0');
    out += line;
  }
  return out;
}

// A grey-scale GIF whose LZW stream never grows past 9-bit codes (a clear code every 250 pixels).
std::string gif_of(const Pixmap& p) {
  std::string out = "GIF89a";
  put16(out, static_cast<unsigned>(p.width));
  put16(out, static_cast<unsigned>(p.height));
  out += static_cast<char>(0xF7);  // global table of 256 colours
  out += '\0';
  out += '\0';
  // Entry i of the table is the grey (i, i, i), so a pixel's brightness serves directly as its
  // colour index.
  for (int i = 0; i < 256; ++i) out += std::string(3, static_cast<char>(i));
  out += ',';
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<unsigned>(p.width));
  put16(out, static_cast<unsigned>(p.height));
  out += '\0';
  // The smallest LZW code size. With 8, codes 0 to 255 stand for single pixels, 256 clears the
  // table and 257 ends the data, so codes start out 9 bits wide.
  out += static_cast<char>(8);
  std::string data;
  std::uint32_t acc = 0;
  int bits = 0;
  // Packs 9-bit codes with the low bits first and keeps what does not fill a byte in `acc`. Code
  // 256 writes 00 and leaves one bit set; a following 255 is shifted by one, making 511, which
  // writes ff and leaves two bits. At most 7 bits wait between calls.
  auto emit = [&](unsigned code) {
    acc |= code << bits;
    bits += 9;
    while (bits >= 8) {
      data += static_cast<char>(acc & 0xff);
      acc >>= 8;
      bits -= 8;
    }
  };
  const std::size_t pixels = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
  for (std::size_t i = 0; i < pixels; ++i) {
    // A decoder adds a table entry for each code after the first that follows a clear, even though
    // only single pixels are sent. 250 pixels add 249 entries, 258 to 506, which stays below 512,
    // where codes would grow to 10 bits. With i at 0 this also gives the clear code that opens the
    // stream.
    if (i % 250 == 0) emit(256);
    const auto* px = reinterpret_cast<const unsigned char*>(&p.rgb[i * 3]);
    emit((px[0] + px[1] + px[2]) / 3);
  }
  emit(257);
  // The last bits are padded with zeros to a whole byte.
  if (bits > 0) data += static_cast<char>(acc & 0xff);
  // GIF image data goes in blocks led by a one-byte length, hence at most 255 bytes each. The zero
  // byte after the loop is the empty block that ends them.
  for (std::size_t i = 0; i < data.size(); i += 255) {
    const std::string block = data.substr(i, 255);
    out += static_cast<char>(block.size());
    out += block;
  }
  out += '\0';
  out += ';';
  return out;
}

}  // namespace

// Each member is written as a local header and its body, while its directory entry is gathered in
// `central`, which can only follow the last member. Names are written as given, and duplicates are
// kept as separate members.
std::string zip_archive(const Members& members, bool store) {
  std::string out, central;
  for (const auto& [name, bytes] : members) {
    // The checksum and the uncompressed size describe the original bytes, also when the body is
    // deflated.
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    const std::string body = store ? bytes : raw_deflate(bytes);
    // Taken before the local header is appended, because the directory entry must point at the
    // start of that header.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // Both kinds of header share the fields from the needed version to the extra length, in the
    // same order. The directory entry adds the maker's version in front and, before the name, the
    // comment length, disk number, attributes and the member's offset.
    auto header = [&](std::string& h, bool local) {
      put32(h, local ? 0x04034b50 : 0x02014b50);
      if (!local) put16(h, 20);
      put16(h, 20);
      put16(h, 0);
      put16(h, store ? 0 : 8);
      put16(h, 0);
      // The DOS date 1 January 1980 (day 1, month 1, year 0). Being fixed, it keeps the archive's
      // bytes from depending on the clock.
      put16(h, 0x21);
      put32(h, crc);
      put32(h, static_cast<std::uint32_t>(body.size()));
      put32(h, static_cast<std::uint32_t>(bytes.size()));
      put16(h, static_cast<unsigned>(name.size()));
      put16(h, 0);
      if (!local) {
        put16(h, 0);
        put16(h, 0);
        put16(h, 0);
        put32(h, 0);
        put32(h, offset);
      }
      h += name;
    };
    header(out, true);
    out += body;
    header(central, false);
  }
  // The directory's offset has to be read before the directory is appended; the end record below
  // gives it to readers, which start from the end of the file.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<unsigned>(members.size()));
  put16(out, static_cast<unsigned>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

// Lines are neither wrapped nor carried to a second page. At 12 points the baselines lie 16 apart
// from 740 downwards, so the 48th, at -12, is below the page.
std::string pdf_of_lines(const std::vector<std::string>& lines, int points) {
  std::string content = "BT /F1 " + std::to_string(points) + " Tf " + std::to_string(points + 4) + " TL 40 740 Td\n";
  for (const auto& line : lines) {
    std::string escaped;
    for (char c : line) {
      // Parentheses delimit a PDF string and the backslash escapes, so each gets a backslash in
      // front: a(b becomes a\(b.
      if (c == '(' || c == ')' || c == '\\') escaped += '\\';
      escaped += c;
    }
    content += "(" + escaped + ") Tj T*\n";
  }
  content += "ET";
  // The place in this list fixes the object's number: the first is object 1. The references
  // inside, such as "4 0 R" for the content, depend on that order.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char buf[32];
    // A cross-reference entry must be exactly 20 bytes, so the space before the newline counts.
    // The first object follows the 9-byte header line and gets 0000000009.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    pdf += buf;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// One pass over the sheets writes their XML and gathers the lines that the workbook, its
// relationships and the content types need for each. Sheet n uses the same number in its file
// name, sheetId and rId, which is what ties these parts together.
std::string xlsx_workbook(const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>& sheets) {
  std::vector<std::string> shared;
  Members parts;
  std::string workbook_sheets, rels, types_overrides;
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    const std::string n = std::to_string(s + 1);
    std::string data;
    for (std::size_t r = 0; r < sheets[s].second.size(); ++r) {
      data += "<row r=\"" + std::to_string(r + 1) + "\">";
      for (std::size_t c = 0; c < sheets[s].second[r].size(); ++c) {
        // The column is a single letter, so rows must have at most 26 cells: the third cell of the
        // first row is C1.
        const std::string ref = std::string(1, static_cast<char>('A' + c)) + std::to_string(r + 1);
        const std::string& value = sheets[s].second[r][c];
        // Only digits and dots make a numeric cell. An empty value, "-3" or "1e5" goes through the
        // shared strings.
        if (!value.empty() && value.find_first_not_of("0123456789.") == std::string::npos) {
          data += "<c r=\"" + ref + "\"><v>" + value + "</v></c>";
        } else {
          // The index is the table's size before the string is added, so the first string is 0.
          // Equal strings are not merged; each cell has its own entry.
          data += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(shared.size()) + "</v></c>";
          shared.push_back(value);
        }
      }
      data += "</row>";
    }
    parts.push_back({"xl/worksheets/sheet" + n + ".xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
                     "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
                         data + "</sheetData></worksheet>"});
    workbook_sheets += "<sheet name=\"" + xml_escape(sheets[s].first) + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
            "Target=\"worksheets/sheet" + n + ".xml\"/>";
    types_overrides += "<Override PartName=\"/xl/worksheets/sheet" + n +
                       ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  }
  std::string sst = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  for (const auto& s : shared) sst += "<si><t>" + xml_escape(s) + "</t></si>";
  sst += "</sst>";
  // These parts can be built only after the loop, but are put at the front so that
  // [Content_Types].xml is the archive's first member.
  parts.insert(parts.begin(),
               {{"[Content_Types].xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                 "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                 "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                 "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>" +
                     types_overrides + "</Types>"},
                {"_rels/.rels",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                 "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
                {"xl/workbook.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                 "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>" +
                     workbook_sheets + "</sheets></workbook>"},
                {"xl/_rels/workbook.xml.rels",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
                     rels + "</Relationships>"},
                {"xl/sharedStrings.xml", sst}});
  return zip_archive(parts);
}

// "-o -" sends the document to standard output even for binary formats. A missing pandoc gives an
// empty string, while one that fails throws from run_out.
std::string pandoc_document(const std::string& markdown, const std::string& format) {
  if (!util::process::which("pandoc")) return "";
  return run_out({"pandoc", "-f", "markdown", "-t", format, "-o", "-"}, markdown);
}

// The boundary is always b1, so the body must have no line starting with --b1. The subject and
// attachment names go into the headers unescaped.
std::string mail_with_attachments(const std::string& subject, const std::string& body, const Members& attachments) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string mail = "From: Ana Lopez <ana@example.com>\r\nTo: Team <team@example.com>\r\nSubject: " + subject +
                     "\r\nDate: Mon, 6 May 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\n" +
                     body;
  for (const auto& [attachment_name, attachment_bytes] : attachments) {
    std::string b64;
    for (std::size_t i = 0; i < attachment_bytes.size(); i += 3) {
      const auto* p = reinterpret_cast<const unsigned char*>(attachment_bytes.data() + i);
      // The bytes in this group, fewer than 3 only at the end. Missing bytes count as zero bits
      // and their characters become '=': the two bytes of "Hi" give SGk=.
      const std::size_t n = std::min<std::size_t>(3, attachment_bytes.size() - i);
      const std::uint32_t v = (p[0] << 16) | (n > 1 ? p[1] << 8 : 0) | (n > 2 ? p[2] : 0);
      b64 += kAlphabet[(v >> 18) & 63];
      b64 += kAlphabet[(v >> 12) & 63];
      b64 += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
      b64 += n > 2 ? kAlphabet[v & 63] : '=';
      // 19 groups of 4 characters make 76, the longest base64 line MIME allows.
      if ((i / 3 + 1) % 19 == 0) b64 += "\r\n";
    }
    mail += "\r\n--b1\r\nContent-Type: application/octet-stream; name=\"" + attachment_name +
            "\"\r\nContent-Disposition: attachment; filename=\"" + attachment_name +
            "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64;
  }
  return mail + "\r\n--b1--\r\n";
}

std::string mail_with_attachment(const std::string& subject, const std::string& body, const std::string& attachment_name,
                                 const std::string& attachment_bytes) {
  return mail_with_attachments(subject, body, {{attachment_name, attachment_bytes}});
}

// A reader finds the page by following relationships: package to document, document to pages,
// pages to page1. Each target must match a member name below. The shapes stand in a row, the first
// at PinX 1 and the next at 2.
std::string vsdx_drawing(const std::vector<std::string>& texts) {
  std::string shapes;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    shapes += "<Shape ID=\"" + id + "\" Type=\"Shape\"><Cell N=\"PinX\" V=\"" + std::to_string(1 + i) +
              "\"/><Cell N=\"PinY\" V=\"1\"/><Cell N=\"Width\" V=\"1\"/><Cell N=\"Height\" V=\"0.5\"/><Text>" +
              xml_escape(texts[i]) + "</Text></Shape>";
  }
  const std::string ns = "http://schemas.microsoft.com/office/visio/2012/main";
  const std::string rel = "http://schemas.openxmlformats.org/package/2006/relationships";
  return zip_archive(
      {{"[Content_Types].xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/visio/document.xml\" ContentType=\"application/vnd.ms-visio.drawing.main+xml\"/>"
        "<Override PartName=\"/visio/pages/pages.xml\" ContentType=\"application/vnd.ms-visio.pages+xml\"/>"
        "<Override PartName=\"/visio/pages/page1.xml\" ContentType=\"application/vnd.ms-visio.page+xml\"/></Types>"},
       {"_rels/.rels", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"" + rel +
                           "\"><Relationship Id=\"rId1\" Type=\"http://schemas.microsoft.com/visio/2010/relationships/document\" "
                           "Target=\"visio/document.xml\"/></Relationships>"},
       {"visio/document.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><VisioDocument xmlns=\"" + ns + "\"/>"},
       {"visio/_rels/document.xml.rels",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"" + rel +
            "\"><Relationship Id=\"rId1\" Type=\"http://schemas.microsoft.com/visio/2010/relationships/pages\" "
            "Target=\"pages/pages.xml\"/></Relationships>"},
       {"visio/pages/pages.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Pages xmlns=\"" + ns +
            "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><Page ID=\"0\" "
            "Name=\"Page-1\"><PageSheet><Cell N=\"PageWidth\" V=\"8.5\"/><Cell N=\"PageHeight\" V=\"11\"/></PageSheet><Rel "
            "r:id=\"rId1\"/></Page></Pages>"},
       {"visio/pages/_rels/pages.xml.rels",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"" + rel +
            "\"><Relationship Id=\"rId1\" Type=\"http://schemas.microsoft.com/visio/2010/relationships/page\" "
            "Target=\"page1.xml\"/></Relationships>"},
       {"visio/pages/page1.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><PageContents xmlns=\"" + ns +
                                     "\"><Shapes>" + shapes + "</Shapes></PageContents>"}});
}

// Without pdftoppm this returns before `dir` is created. The Letter page drawn at 100 dots an inch
// gives images of 850 by 1100 pixels.
std::vector<stdfs::path> text_images(const std::vector<std::string>& lines, const stdfs::path& dir) {
  std::vector<stdfs::path> made;
  if (!util::process::which("pdftoppm")) return made;
  stdfs::create_directories(dir);
  const stdfs::path pdf = dir / "image-source.pdf";
  write_file(pdf, pdf_of_lines(lines, 28));
  const std::string base = (dir / "text").string();
  const std::string page = (dir / "page").string();
  // With -singlefile no page number is added to the name, so the result is text.png, as the list
  // below expects.
  run_out({"pdftoppm", "-r", "100", "-singlefile", "-png", pdf.string(), base});
  run_out({"pdftoppm", "-r", "100", "-singlefile", "-jpeg", pdf.string(), base});
  run_out({"pdftoppm", "-r", "100", "-singlefile", "-tiff", pdf.string(), base});
  // With no format option pdftoppm writes PPM, the input for the two formats encoded here. Its own
  // base name keeps it apart from the images, and it is removed at the end.
  run_out({"pdftoppm", "-r", "100", "-singlefile", pdf.string(), page});
  const Pixmap pixmap = read_ppm(util::fs::read_file(page + ".ppm"));
  write_file(dir / "text.bmp", bmp_of(pixmap));
  write_file(dir / "text.gif", gif_of(pixmap));
  // copy_file throws when the target exists, so each call needs a directory without text.jpeg and
  // text.tiff from an earlier one.
  stdfs::copy_file(dir / "text.jpg", dir / "text.jpeg");
  stdfs::copy_file(dir / "text.tif", dir / "text.tiff");
  for (const char* ext : {"png", "jpg", "jpeg", "tif", "tiff", "bmp", "gif"}) made.push_back(dir / ("text." + std::string(ext)));
  if (util::process::which("cwebp")) {
    run_out({"cwebp", "-quiet", "-lossless", base + ".png", "-o", (dir / "text.webp").string()});
    made.push_back(dir / "text.webp");
  }
  stdfs::remove(pdf);
  stdfs::remove(page + ".ppm");
  return made;
}

}  // namespace tovik::testing
