// Mail messages: the headers that say who wrote to whom and when, the body
// (plain text preferred, else HTML through pandoc) and the attachments of a
// supported kind converted in turn, within the message's one budget.
// Outlook messages are first turned into MIME by msgconvert.

#include <gmime/gmime.h>

#include <exception>
#include <memory>
#include <mutex>

#include "tovik/preingest/convert.h"
#include "tovik/preingest/converters/document.h"
#include "tovik/preingest/converters/formats.h"
#include "tovik/preingest/converters/tool.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"

namespace tovik::preingest::converters {
namespace {

namespace stdfs = std::filesystem;

// Drops one reference when a GPtr goes out of scope. Only objects this code owns belong in a GPtr;
// pointers borrowed from GMime must stay raw.
struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Must run before the first GMime object is made. The entry points create their stream before
// calling message_to_markdown, so they call this themselves, and repeated calls do nothing.
void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

struct BodyParts {
  std::string plain;
  std::string html;
  std::vector<std::pair<std::string, std::string>> attachments;  // name, decoded bytes
};

// The decoded content of a leaf part, converted to UTF-8 when it is text.
std::string part_bytes(GMimePart* part, bool text) {
  // The content still belongs to the part, so it is not wrapped in a GPtr.
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return "";
  GPtr<GMimeStream> memory(g_mime_stream_mem_new());
  if (text) {
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    GPtr<GMimeStream> filtered(g_mime_stream_filter_new(memory.get()));
    // UTF-8 and ASCII need no conversion. When no filter exists for the named charset, the bytes
    // pass unchanged and decode_replace below makes them valid UTF-8.
    if (charset && g_ascii_strcasecmp(charset, "utf-8") != 0 && g_ascii_strcasecmp(charset, "us-ascii") != 0) {
      GPtr<GMimeFilter> convert(g_mime_filter_charset_new(charset, "UTF-8"));
      if (convert) g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), convert.get());
    }
    g_mime_data_wrapper_write_to_stream(content, filtered.get());
    // The filters may still hold the last bytes; without the flush the end of the text could be
    // missing.
    g_mime_stream_flush(filtered.get());
  } else {
    g_mime_data_wrapper_write_to_stream(content, memory.get());
  }
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  // The array belongs to the memory stream, so its bytes are copied out before the stream is
  // released.
  std::string bytes(reinterpret_cast<const char*>(array->data), array->len);
  return text ? util::text::decode_replace(bytes) : bytes;
}

// The state that message_to_markdown hands to visit through GMime's untyped data pointer.
struct Visit {
  BodyParts& body;
  FileBudget& budget;
  std::exception_ptr failure;  // the budget ran out while decoding
};

// Called by GMime for each part it walks. An exception must not cross the C library's frames, so a
// spent budget is stored in the state; later calls then return at once, and message_to_markdown
// throws it again after the walk.
void visit(GMimeObject* /*parent*/, GMimeObject* object, gpointer data) {
  auto& state = *static_cast<Visit*>(data);
  if (state.failure) return;
  auto& body = state.body;
  if (!GMIME_IS_PART(object)) return;
  GMimePart* part = GMIME_PART(object);
  GMimeContentType* type = g_mime_object_get_content_type(object);
  const char* filename = g_mime_part_get_filename(part);
  // A part with a file name counts as an attachment even when it is marked inline, so a named text
  // part does not become the body.
  if (g_mime_part_is_attachment(part) || (filename && *filename)) {
    // Attachments past MAX_MEMBERS are passed over without being decoded.
    if (body.attachments.size() < MAX_MEMBERS) {
      std::string bytes = part_bytes(part, false);
      try {
        // Decoded attachments count as inflated bytes: a message may carry the same archive many times.
        state.budget.count_inflated(bytes.size());
      } catch (...) {
        state.failure = std::current_exception();
        return;
      }
      body.attachments.emplace_back(filename ? filename : "attachment", std::move(bytes));
    }
    return;
  }
  // The first text part that yields any bytes becomes the body of its kind; later ones are
  // ignored.
  if (g_mime_content_type_is_type(type, "text", "plain") && body.plain.empty()) {
    body.plain = part_bytes(part, true);
  } else if (g_mime_content_type_is_type(type, "text", "html") && body.html.empty()) {
    body.html = part_bytes(part, true);
  }
}

// pandoc_to_markdown takes a path, so the body is written to a scratch page that lasts until
// pandoc is done. The suffix passed is that of the mail, as this is the kind of file being
// converted.
void html_to_markdown(const std::string& html, Markdown& out) {
  ScratchDir scratch;
  const stdfs::path page = scratch.path() / "body.html";
  util::fs::atomic_write(page, html);
  pandoc_to_markdown(page, "html", ".eml", out);
}

// An empty or blank value gives no line at all, so a mail without Cc shows no Cc entry.
std::string header_line(const char* label, const std::string& value) {
  const auto v = util::text::strip(value);
  return v.empty() ? "" : "- **" + std::string(label) + ":** " + std::string(v) + "\n";
}

std::string addresses(InternetAddressList* list) {
  if (!list) return "";
  char* text = internet_address_list_to_string(list, nullptr, FALSE);
  std::string out = text ? text : "";
  // The list is borrowed but its text is newly allocated, so it is freed once copied.
  g_free(text);
  return out;
}

void message_to_markdown(GMimeStream* stream, int depth, Markdown& out) {
  init_gmime();
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) throw ConversionError("not a mail message");
  const char* subject = g_mime_message_get_subject(message.get());
  out += "# " + std::string(subject && *subject ? subject : "(no subject)") + "\n\n";
  out += header_line("From", addresses(g_mime_message_get_from(message.get())));
  out += header_line("To", addresses(g_mime_message_get_to(message.get())));
  out += header_line("Cc", addresses(g_mime_message_get_cc(message.get())));
  if (GDateTime* date = g_mime_message_get_date(message.get())) {
    char* text = g_date_time_format(date, "%Y-%m-%d %H:%M:%S %z");
    out += header_line("Date", text ? text : "");
    g_free(text);
  }
  out += "\n";
  BodyParts body;
  Visit state{body, out.budget(), nullptr};
  g_mime_message_foreach(message.get(), visit, &state);
  if (state.failure) std::rethrow_exception(state.failure);
  // A plain body of nothing but white space does not count, and the HTML body is used instead.
  if (!util::text::strip(body.plain).empty()) {
    out += util::text::universal_newlines(body.plain);
  } else if (!util::text::strip(body.html).empty()) {
    html_to_markdown(body.html, out);
  }
  out.end_line();
  for (const auto& [name, bytes] : body.attachments) {
    out += "\n## Attachment: " + name + "\n\n";
    // The mark is set after the heading, so a failed attachment loses its partial text but keeps
    // its heading, with the reason below it.
    const std::size_t start = out.size();
    bool converted = false;
    try {
      // The handlers run from special to general: BudgetExceeded is also a std::exception and
      // would otherwise become a mere note. A missing program likewise ends the whole message. The
      // depth is passed unchanged because convert_member adds the level.
      converted = convert_member(name, bytes, out, depth);
    } catch (const ConverterMissingError&) {
      throw;
    } catch (const BudgetExceeded&) {
      throw;  // over the message's budget: the whole message fails
    } catch (const std::exception& e) {
      out.truncate(start);
      out += "(not converted: " + std::string(e.what()) + ")";
      converted = true;
    }
    if (!converted) out += "(not converted: unsupported kind)\n";
    out.end_line();
  }
}

}  // namespace

void eml_to_markdown(const stdfs::path& file, int depth, Markdown& out) {
  init_gmime();
  const std::string bytes = util::fs::read_file(file);
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  message_to_markdown(stream.get(), depth, out);
}

void msg_to_markdown(const stdfs::path& file, std::string_view suffix, int depth, Markdown& out) {
  const auto tool = require_tool("msgconvert", "libemail-outlook-message-perl libemail-address-perl", suffix);
  const ToolInput input(file);
  // The MIME text comes back on standard output and then takes the same path as an .eml file.
  const std::string mime = run_tool({tool.string(), "--outfile", "-", input.arg()}, out.budget());
  init_gmime();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(mime.data(), mime.size()));
  message_to_markdown(stream.get(), depth, out);
}

}  // namespace tovik::preingest::converters
