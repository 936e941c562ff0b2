/*
 * Stores and reloads the earlier results as text: a first line that carries the format and the
 * fingerprint, then one line of tab-separated fields per source. Saving and loading mirror each
 * other field by field, so a change to the order or number of fields has to be made in both, along
 * with the header. Text is escaped when written, which lets the loader cut lines and fields first
 * and unescape afterwards. Loading gives the whole record or an empty one: a single malformed line
 * discards everything. The stamps come from a file's status, with times in nanoseconds.
 */
#include "tovik/preingest/reuse_record.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "tovik/util/fs.h"
#include "tovik/util/state_file.h"

namespace tovik::preingest {
namespace {

// The first line must equal this text plus the fingerprint exactly, so changing it makes existing
// records load as empty.
constexpr std::string_view kHeader = "tovik-convert results 1\t";

// 2 seconds and 5 nanoseconds give 2,000,000,005.
std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Texts may hold any byte: tabs, line ends and backslashes are escaped.
void put_text(std::string& out, std::string_view text) {
  // Text with nothing to escape, the usual case for paths, is appended in one piece.
  if (text.find_first_of("\\\t\n\r") == std::string_view::npos) {
    out += text;
    return;
  }
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

std::string take_text(std::string_view field) {
  if (field.find('\\') == std::string_view::npos) return std::string(field);
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A lone backslash at the very end is kept as it is. After any other backslash, t, n and r
    // become their control characters and a different character stands for itself, which is how a
    // doubled backslash turns back into one.
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    const char e = field[++i];
    out += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
  }
  return out;
}

template <class Number>
void put_number(std::string& out, Number value) {
  // Room for the longest 64-bit value, 20 characters with or without a sign. to_chars writes no
  // terminator, so the digits are appended by range.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, written.ptr);
  out += '\t';
}

void put_stamp(std::string& out, const FileStamp& s) {
  put_number(out, s.size);
  put_number(out, s.mtime_ns);
  put_number(out, s.ctime_ns);
  put_number(out, s.inode);
}

// Fields of one line, in order; every read fails (throws) past the end or on a malformed number.
class Fields {
 public:
  explicit Fields(std::string_view line) : line_(line) {}
  std::string_view next() {
    // A position equal to the length is still a valid, empty last field: "a" followed by a tab
    // yields "a" and then "". Only a position one past the length, set after the last field, means
    // the line is used up.
    if (at_ > line_.size()) throw std::invalid_argument("short line");
    const auto tab = line_.find('\t', at_);
    const std::string_view field = line_.substr(at_, tab == std::string_view::npos ? std::string_view::npos : tab - at_);
    at_ = tab == std::string_view::npos ? line_.size() + 1 : tab + 1;
    return field;
  }
  bool done() const { return at_ > line_.size(); }
  template <class Number>
  Number number() {
    const std::string_view field = next();
    Number value{};
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The number has to fill its whole field: "12x" and an empty field are both refused.
    if (error != std::errc() || end != field.data() + field.size()) throw std::invalid_argument("not a number");
    return value;
  }
  FileStamp stamp() {
    // Read in the order in which put_stamp writes them.
    FileStamp s;
    s.size = number<std::uint64_t>();
    s.mtime_ns = number<std::int64_t>();
    s.ctime_ns = number<std::int64_t>();
    s.inode = number<std::uint64_t>();
    return s;
  }

 private:
  std::string_view line_;
  std::size_t at_ = 0;
};

std::optional<FileStamp> stamp_at(const std::string& file) {
  // Through a held folder, of what the name leads to beneath it.
  const auto status = util::fs::file_status(file);
  if (!status) return std::nullopt;
  return stamp_from(*status);
}

}  // namespace

FileStamp stamp_from(const struct ::stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim),
                   static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& file) { return stamp_at(file.native()); }

std::optional<FileStamp> stamp_of(const std::filesystem::path& folder, std::string_view relative) {
  std::string file;
  file.reserve(folder.native().size() + 1 + relative.size());
  file += folder.native();
  file += '/';
  file += relative;
  return stamp_at(file);
}

ReuseRecord load_reuse_record(const std::filesystem::path& file, const std::string& fingerprint) {
  ReuseRecord record;
  try {
    const std::string text = util::state_file::read_bytes(file);
    std::string_view rest = text;
    const auto first_end = rest.find('\n');
    if (first_end == std::string_view::npos || rest.substr(0, first_end) != std::string(kHeader) + fingerprint) return {};
    rest.remove_prefix(first_end + 1);
    // One more than the line feeds, for a last line that has none.
    record.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      Fields f(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      std::string source = take_text(f.next());
      EarlierResult r;
      r.dest = take_text(f.next());
      r.source = f.stamp();
      r.ok = f.number<int>() != 0;
      r.confidence = f.number<double>();
      r.staged = f.number<int>() != 0;
      if (r.staged) {
        r.output = f.stamp();
        // "<staged file's digest>[:<source's digest>]": records of earlier versions have the first alone.
        const std::string_view digests = f.next();
        // "ab:cd" gives sha256 "ab" and source_sha256 "cd"; "ab" alone leaves source_sha256 empty.
        const auto colon = digests.find(':');
        r.sha256 = std::string(digests.substr(0, colon));
        if (colon != std::string_view::npos) r.source_sha256 = std::string(digests.substr(colon + 1));
      }
      while (!f.done()) r.warnings.push_back(take_text(f.next()));
      // A source that appears on several lines keeps the last one.
      record.insert_or_assign(std::move(source), std::move(r));
    }
  } catch (const std::exception&) {
    return {};  // missing, unreadable or of another shape: every file is converted
  }
  return record;
}

void save_reuse_record(const std::filesystem::path& file, const std::string& fingerprint, const ReuseRecord& record) {
  std::vector<std::pair<std::string_view, const EarlierResult*>> entries;
  entries.reserve(record.size());
  // The entries only borrow the keys and results of `record`, which stays unchanged until the call
  // below returns.
  for (const auto& [source, r] : record) entries.emplace_back(source, &r);
  save_reuse_record(file, fingerprint, entries);
}

void save_reuse_record(const std::filesystem::path& file, const std::string& fingerprint,
                       const std::vector<std::pair<std::string_view, const EarlierResult*>>& entries) {
  std::string out(kHeader);
  out += fingerprint;
  out += '\n';
  out.reserve(entries.size() * 256);  // a line of a staged file takes about 200 bytes
  for (const auto& [source, result] : entries) {
    const EarlierResult& r = *result;
    put_text(out, source);
    out += '\t';
    put_text(out, r.dest);
    out += '\t';
    put_stamp(out, r.source);
    put_number(out, r.ok ? 1 : 0);
    char confidence[32];
    // to_chars without a precision writes the shortest digits that read back as exactly the same
    // double, so a reloaded confidence compares equal to the saved one.
    const auto written = std::to_chars(confidence, confidence + sizeof confidence, r.confidence);
    out.append(confidence, written.ptr);
    out += '\t';
    // No tab follows the flag; from here on each field brings its own tab in front. The loader
    // takes whatever fields remain as warnings, so a trailing tab would come back as an empty
    // warning.
    out += r.staged ? '1' : '0';
    if (r.staged) {
      out += '\t';
      put_stamp(out, r.output);
      out += r.sha256;
      if (!r.source_sha256.empty()) {
        out += ':';
        out += r.source_sha256;
      }
    }
    for (const auto& warning : r.warnings) {
      out += '\t';
      put_text(out, warning);
    }
    out += '\n';
  }
  std::filesystem::create_directories(file.parent_path());
  util::fs::atomic_write(file, out);
}

}  // namespace tovik::preingest
