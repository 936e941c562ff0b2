/*
 * Reads, writes, lists, copies and leases the blobs of one Azure Storage container over its REST
 * interface. Each method builds a StorageCall, sends it through the shared client and compares the
 * status with the one it expects; absence becomes an empty result or false where the method allows
 * it. Writes carry their WriteCondition as headers, and throw_refused_write turns a refusal into
 * the exception that tells a lost race from a lease in the way. Large files go up as parallel
 * blocks that become the blob only at a final commit. Listings are read page by page with a small
 * XML scanner made for that answer.
 */
#include "tovik/azure/blob_container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <random>
#include <thread>
#include <vector>

#include "tovik/azure/errors.h"
#include "tovik/azure/url.h"
#include "tovik/util/base64.h"
#include "tovik/util/fs.h"
#include "tovik/util/parallel.h"
#include "tovik/util/text.h"

namespace tovik::azure {
namespace {

// The service takes at most this many blocks per blob.
constexpr std::uint64_t kMaxBlocks = 50000;
// A copy the service reports as pending is looked at again this often, for at most an hour.
constexpr auto kCopyPoll = std::chrono::seconds(1);
constexpr auto kCopyPatience = std::chrono::hours(1);

// Serves properties and remove. The GET methods do their own check and demand a code, so for them
// a 404 without one is an error.
bool is_absent(const util::http::Response& response) {
  if (response.status != 404) return false;
  const std::string code = response.header("x-ms-error-code").value_or("");
  // A HEAD answer has no body, and may carry no code either.
  return code == "BlobNotFound" || code == "ContainerNotFound" || code.empty();
}

// The prefix marks a header as user metadata; properties() strips it again when reading.
void add_metadata(util::http::Headers& headers, const BlobMetadata& metadata) {
  for (const auto& [name, value] : metadata) headers.emplace_back("x-ms-meta-" + name, value);
}

void add_condition(util::http::Headers& headers, const WriteCondition& condition) {
  // Added before the switch because a lease is independent of the condition: a leased blob refuses
  // a write without its id, even when the kind is Always.
  if (!condition.lease_id.empty()) headers.emplace_back("x-ms-lease-id", condition.lease_id);
  switch (condition.kind) {
    case WriteCondition::Kind::Always:
      return;
    case WriteCondition::Kind::Unchanged:
      headers.emplace_back("If-Match", condition.etag);
      return;
    case WriteCondition::Kind::Absent:
      // "*" matches any existing version, so the write succeeds only when there is no blob of that
      // name.
      headers.emplace_back("If-None-Match", "*");
      return;
  }
}

// A refused write as the error that tells why: the blob was no longer the
// version its condition named (412 ConditionNotMet, or 409 when If-None-Match
// found it there), a lease stood in the way, or anything else.
[[noreturn]] void throw_refused_write(const std::string& what, const util::http::Response& response,
                                      const std::string& url) {
  const AzureError error = status_error(what, response, url);
  const std::string& code = error.error_code();
  // Lease refusals are tested first because they share statuses with the conditions: a missing
  // lease id also comes as 412 and a lease already held as 409. The code, not the status,
  // separates them.
  if (code.starts_with("Lease")) throw BlobLeaseRefused(error.what(), error.status(), code);
  // SourceConditionNotMet comes from copy, when the source is no longer the version named by
  // source_etag.
  if ((response.status == 412 && (code == "ConditionNotMet" || code == "SourceConditionNotMet")) ||
      (response.status == 409 && code == "BlobAlreadyExists")) {
    throw BlobConditionFailed(error.what(), error.status(), code);
  }
  throw error;
}

// A file opened for reading, closed with the object.
class ReadFile {
 public:
  // When open fails, the constructor throws and the destructor does not run, so close is never
  // called with -1. O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
  explicit ReadFile(const std::filesystem::path& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw util::fs::FsError("cannot open " + path.string() + ": " + std::strerror(errno), path);
  }
  ~ReadFile() { ::close(fd_); }
  // A copy would close the same descriptor twice, and by then the number might belong to another
  // file.
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  std::uint64_t size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw util::fs::FsError("cannot read " + path_.string(), path_);
    return static_cast<std::uint64_t>(st.st_size);
  }
  // Exactly `length` bytes from `offset`; safe from several threads at once.
  std::string read(std::uint64_t offset, std::size_t length) const {
    std::string out(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      // pread takes its own offset and leaves the file position alone, which is what lets the
      // upload threads share one descriptor. A short read goes on at offset + done; a file that
      // shrank after size() was taken gives 0 and ends in an error instead of a block padded with
      // zero bytes.
      const ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n <= 0) throw util::fs::FsError("cannot read " + path_.string() + ": file ended early", path_);
      done += static_cast<std::size_t>(n);
    }
    return out;
  }

 private:
  std::filesystem::path path_;
  int fd_;
};

// Block ids of one length, as the service requires within a blob (blocks an
// earlier upload left uncommitted included, so always 16 characters), and of
// this upload only (`upload`): blocks another upload of the blob left
// uncommitted are never taken into this one.
std::string block_id(const std::string& upload, std::uint64_t index) {
  // Tag "ab3de" and index 42 give "ab3de-0000000042": 5 + 1 + 10 = 16 characters before base64.
  // The tag must stay 5 long for that sum to hold. std::min keeps the unsigned subtraction from
  // wrapping.
  std::string digits = std::to_string(index);
  return util::base64::encode(upload + "-" + std::string(10 - std::min<std::size_t>(10, digits.size()), '0') + digits);
}

// Five random letters and digits naming one upload.
std::string upload_tag() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, seeded from the system, so uploads on different threads need no
  // lock. Five places of 36 characters give about 60 million tags.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string tag(5, 'a');
  for (char& c : tag) c = kAlphabet[random() % kAlphabet.size()];
  return tag;
}

// The five named entities and character references of an XML text; other
// "&" sequences are kept as written.
std::string xml_unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const std::size_t end = text.find(';', i);
    // Without a ';' the reference is empty, matches nothing below, and the "&" is kept as an
    // ordinary character.
    const std::string_view reference = text.substr(i, end == std::string_view::npos ? 0 : end - i + 1);
    bool done = false;
    for (const auto& [name, value] : kNamed) {
      if (reference == name) {
        out += value;
        done = true;
        break;
      }
    }
    if (!done && reference.size() > 3 && reference[1] == '#') {
      const bool hex = reference[2] == 'x';
      // Cuts off "&#" or "&#x" in front and ";" behind. "&#65;" leaves "65" and "&#x41;" leaves
      // "41" read as hexadecimal; both give "A". An empty rest such as "&#x;" fails in from_chars
      // and stays as written.
      const std::string_view digits = reference.substr(hex ? 3 : 2, reference.size() - (hex ? 4 : 3));
      unsigned long code = 0;
      const auto [end_of_digits, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      // All digits must be used up and the value must lie within Unicode's range; zero is left out
      // as XML does not allow it.
      if (error == std::errc() && end_of_digits == digits.data() + digits.size() && code > 0 && code <= 0x10FFFF) {
        util::text::append_utf8(out, static_cast<char32_t>(code));
        done = true;
      }
    }
    if (!done) {
      // Only the "&" is consumed, so the text after it is scanned normally and may hold a valid
      // reference of its own.
      out += '&';
      ++i;
      continue;
    }
    i += reference.size();
  }
  return out;
}

// The text of the first element `tag` in `xml` (its attributes ignored),
// unescaped; nullopt when there is none. An empty element ("<tag/>") gives "".
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  for (std::size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    const std::size_t after = at + open.size();
    // The name must end right after the match; otherwise a search for "Name" would stop at
    // "<Names>".
    if (after >= xml.size() || (xml[after] != '>' && xml[after] != ' ' && xml[after] != '/')) continue;
    const std::size_t head_end = xml.find('>', after);
    if (head_end == std::string_view::npos) return std::nullopt;
    // A slash just before '>' marks an empty element, which has no closing tag to look for.
    if (xml[head_end - 1] == '/') return std::string();
    const std::size_t close = xml.find("</" + std::string(tag) + ">", head_end);
    if (close == std::string_view::npos) return std::nullopt;
    return xml_unescape(xml.substr(head_end + 1, close - head_end - 1));
  }
  return std::nullopt;
}

// An HTTP date ("Tue, 01 Jul 2025 10:00:00 GMT"); the epoch when it is not one.
std::chrono::system_clock::time_point http_date(const std::string& text) {
  // strptime must consume the whole text, or the date counts as unreadable. It fills in
  // broken-down time without a zone, so timegm reads it as UTC; mktime would shift it by the local
  // offset.
  std::tm parts{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return {};
  return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

}  // namespace

BlobContainer::BlobContainer(StorageClient client, std::string container)
    : client_(std::move(client)), container_(std::move(container)) {}

// Slashes in a blob name stay as they are, so "a/b" keeps its levels in the path; the container's
// name is a single segment and is encoded entirely.
std::string BlobContainer::blob_path(std::string_view name) const {
  return "/" + percent_encode(container_) + "/" + percent_encode(name, /*keep_slash=*/true);
}

bool BlobContainer::create() {
  StorageCall call{.method = "PUT", .path = "/" + percent_encode(container_), .query = {{"restype", "container"}}};
  const auto response = client_.send(call);
  // A container that already exists answers 409 and counts as success, so the call can be
  // repeated. The method returns true or throws; it has no false result.
  if (response.status == 201 || response.status == 409) return true;
  throw status_error("create container " + container_, response, client_.endpoint() + call.path);
}

std::optional<std::string> BlobContainer::get(std::string_view name, std::size_t max_bytes) const {
  auto tagged = get_tagged(name, max_bytes);
  if (!tagged) return std::nullopt;
  return std::move(tagged->data);
}

std::optional<TaggedBlob> BlobContainer::get_tagged(std::string_view name, std::size_t max_bytes) const {
  // A caller's limit of 0 is raised to 1, so a zero is never handed to the client as the bound.
  StorageCall call{.method = "GET", .path = blob_path(name), .max_response_bytes = std::max<std::size_t>(max_bytes, 1)};
  auto response = client_.send(call);
  // The tag comes from the same answer as the data, so it can serve as the etag of an Unchanged
  // condition for a later write. It is empty if the service sent none.
  if (response.status == 200) return TaggedBlob{std::move(response.body), response.header("ETag").value_or("")};
  const std::string code = response.header("x-ms-error-code").value_or("");
  if (response.status == 404 && (code == "BlobNotFound" || code == "ContainerNotFound")) return std::nullopt;
  throw status_error("download of " + std::string(name), response, url_of(name));
}

// Judges the answer as get_tagged does, but the body goes to `sink` instead of being held in
// memory; the result only tells whether the blob was there.
bool BlobContainer::get_to(std::string_view name, const std::function<void(std::string_view)>& sink,
                           std::uint64_t max_bytes) const {
  StorageCall call{.method = "GET",
                   .path = blob_path(name),
                   .body_sink = sink,
                   .max_response_bytes = static_cast<std::size_t>(std::max<std::uint64_t>(max_bytes, 1))};
  const auto response = client_.send(call);
  if (response.status == 200) return true;
  const std::string code = response.header("x-ms-error-code").value_or("");
  if (response.status == 404 && (code == "BlobNotFound" || code == "ContainerNotFound")) return false;
  throw status_error("download of " + std::string(name), response, url_of(name));
}

std::optional<BlobProperties> BlobContainer::properties(std::string_view name) const {
  const auto response = client_.send({.method = "HEAD", .path = blob_path(name)});
  if (is_absent(response)) return std::nullopt;
  if (response.status != 200) throw status_error("properties of " + std::string(name), response, url_of(name));
  BlobProperties properties;
  const auto length = util::text::parse_int(response.header("Content-Length").value_or(""));
  // On a HEAD this header gives the blob's size. Without it the call fails, since a size of 0
  // would pass for an empty blob.
  if (!length || *length < 0) throw AzureError("properties of " + std::string(name) + ": no Content-Length");
  properties.size = static_cast<std::uint64_t>(*length);
  properties.etag = response.header("ETag").value_or("");
  for (const auto& [header, value] : response.headers) {
    const std::string lower = util::text::ascii_lower(header);
    // Header names have no fixed case, so metadata names come back in lower case: one written as
    // "Owner" is found under "owner". The 10 is the length of "x-ms-meta-".
    if (lower.starts_with("x-ms-meta-")) properties.metadata[lower.substr(10)] = value;
  }
  return properties;
}

// Collects every page before returning. A container that does not exist lists as empty, while a
// failure on any page throws and drops what was read so far.
std::vector<BlobItem> BlobContainer::list(std::string_view prefix) const {
  std::vector<BlobItem> items;
  std::string marker;
  // Every page counts against one bound, so a service that never stops handing out pages ends too.
  std::size_t read = 0;
  do {
    // Also keeps the subtraction in max_response_bytes above zero: each answer is limited to what
    // remains, so `read` can reach the bound but not pass it.
    if (read >= MAX_ANSWER_BYTES) {
      throw AzureAnswerTooLarge("listing of " + container_ + ": its pages pass " + std::to_string(MAX_ANSWER_BYTES) +
                                " bytes; the rest was not read");
    }
    StorageCall call{.method = "GET",
                     .path = "/" + percent_encode(container_),
                     .query = {{"restype", "container"},
                               {"comp", "list"},
                               {"maxresults", std::to_string(LISTING_PAGE_BLOBS)}},
                     // One page's answer, however slowly it comes, is no longer than a page holds.
                     .max_response_bytes = std::min(MAX_LISTING_PAGE_BYTES, MAX_ANSWER_BYTES - read),
                     // A page that ends before its last element was cut off on the way: tried again.
                     .whole = [](const util::http::Response& r) {
                       return r.body.find("</EnumerationResults>") != std::string::npos;
                     }};
    if (!prefix.empty()) call.query.emplace_back("prefix", std::string(prefix));
    if (!marker.empty()) call.query.emplace_back("marker", marker);
    util::http::Response response;
    try {
      response = client_.send(call);
    } catch (const AzureAnswerTooLarge&) {
      // A smaller allowance than a full page means that the total bound was hit, and the client's
      // error is passed on. Otherwise this one page was too large, and the message says so.
      if (call.max_response_bytes < MAX_LISTING_PAGE_BYTES) throw;
      throw AzureAnswerTooLarge("listing of " + container_ + ": a page's answer passed " +
                                std::to_string(MAX_LISTING_PAGE_BYTES) + " bytes, more than a page of " +
                                std::to_string(LISTING_PAGE_BLOBS) + " blobs holds; the rest was not read");
    }
    read += response.body.size();
    if (response.status == 404 && response.header("x-ms-error-code").value_or("") == "ContainerNotFound") return {};
    if (response.status != 200) throw status_error("listing of " + container_, response, client_.endpoint() + call.path);
    const std::string_view xml = response.body;
    // Each entry is cut out before its fields are looked up, so a field missing from one blob
    // cannot be filled from the next.
    for (std::size_t at = xml.find("<Blob>"); at != std::string_view::npos; at = xml.find("<Blob>", at + 1)) {
      const std::size_t end = xml.find("</Blob>", at);
      if (end == std::string_view::npos) throw AzureError("listing of " + container_ + ": a blob entry is cut short");
      const std::string_view entry = xml.substr(at, end - at);
      auto name = xml_element_text(entry, "Name");
      // A blob without a name would be useless to callers, so it is an error; an unreadable date
      // or length only falls back to the epoch or 0.
      if (!name) throw AzureError("listing of " + container_ + ": a blob entry has no name");
      const auto length = util::text::parse_int(xml_element_text(entry, "Content-Length").value_or(""));
      items.push_back({std::move(*name), http_date(xml_element_text(entry, "Last-Modified").value_or("")),
                       length && *length > 0 ? static_cast<std::uint64_t>(*length) : 0});
    }
    // An absent or empty NextMarker ends the loop. The value is an owned string because `xml` only
    // views the response, which goes away with this round.
    marker = xml_element_text(xml, "NextMarker").value_or("");
  } while (!marker.empty());
  return items;
}

// One request replaces the whole blob, so readers see the old content or the new. The metadata
// given here replaces the old set as well.
void BlobContainer::put(std::string_view name, std::string_view data, const BlobMetadata& metadata,
                        const WriteCondition& condition) const {
  StorageCall call{.method = "PUT",
                   .path = blob_path(name),
                   .headers = {{"x-ms-blob-type", "BlockBlob"}, {"Content-Type", "application/octet-stream"}},
                   .body = std::string(data)};
  add_metadata(call.headers, metadata);
  add_condition(call.headers, condition);
  const auto response = client_.send(call);
  if (response.status == 201) return;
  throw_refused_write("upload of " + std::string(name), response, url_of(name));
}

// Small files go through put. Larger ones are staged as blocks under one upload tag and then
// committed by a list, so the blob keeps its old content until the commit succeeds and a failure
// before that leaves it unchanged.
void BlobContainer::put_file(std::string_view name, const std::filesystem::path& file, const BlobMetadata& metadata,
                             const UploadOptions& options, const WriteCondition& condition) const {
  const ReadFile input(file);
  const std::uint64_t size = input.size();
  if (size <= options.single_put_limit) {
    return put(name, input.read(0, static_cast<std::size_t>(size)), metadata, condition);
  }

  // The block grows when the configured size would need more than 50,000 blocks: a file of
  // 1,000,000,000,000 bytes needs at least 20,000,000 per block, which beats a setting of 4 MiB.
  // The final 1 keeps the divisor below from being zero.
  const std::uint64_t block = std::max<std::uint64_t>(
      {options.block_size, (size + kMaxBlocks - 1) / kMaxBlocks, std::uint64_t{1}});
  // Rounds up so that the tail gets a block of its own: 10 bytes in blocks of 4 give (10 + 3) / 4
  // = 3, the last one 2 bytes long.
  const std::uint64_t blocks = (size + block - 1) / block;
  const std::string upload = upload_tag();
  std::atomic<bool> failed{false};
  const auto in_flight = static_cast<unsigned>(std::max(1, options.in_flight));
  util::parallel::for_each_index(static_cast<std::size_t>(blocks), in_flight, [&](std::size_t index) {
    try {
      const std::uint64_t offset = index * block;
      // A block sent again is the same block: its upload is tried again as a read is.
      StorageCall call{.method = "PUT",
                       .path = blob_path(name),
                       .query = {{"comp", "block"}, {"blockid", block_id(upload, index)}},
                       .body = input.read(offset, static_cast<std::size_t>(std::min(block, size - offset))),
                       .repeatable = true};
      // Staging a block honours a lease but takes no etag condition, so the version is checked
      // only at the commit.
      if (!condition.lease_id.empty()) call.headers.emplace_back("x-ms-lease-id", condition.lease_id);
      // Tested after the file read and just before sending, so a failure stops blocks that are not
      // yet on their way; those already being sent run on.
      if (failed) return;  // another block failed: the upload fails with it
      const auto response = client_.send(call);
      if (response.status != 201) {
        throw status_error("upload of block " + std::to_string(index) + " of " + std::string(name), response,
                           url_of(name));
      }
    } catch (...) {
      // The flag stops the other workers and the rethrow reports the cause. The commit below
      // relies on for_each_index passing that exception on, since skipped blocks return normally.
      failed = true;
      throw;
    }
  });

  std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  // The order of this list is the order of the bytes in the blob, whatever order the blocks
  // arrived in. The ids are computed again from tag and index, so they must match those sent above
  // exactly.
  for (std::uint64_t index = 0; index < blocks; ++index) list += "<Latest>" + block_id(upload, index) + "</Latest>";
  list += "</BlockList>";
  // Metadata and the blob's content type belong to the commit, as staged blocks have neither.
  // Content-Type here describes the XML list itself; x-ms-blob-content-type is what the blob
  // keeps.
  StorageCall commit{.method = "PUT",
                     .path = blob_path(name),
                     .query = {{"comp", "blocklist"}},
                     .headers = {{"x-ms-blob-content-type", "application/octet-stream"},
                                 {"Content-Type", "application/xml"}},
                     .body = std::move(list)};
  add_metadata(commit.headers, metadata);
  add_condition(commit.headers, condition);
  const auto response = client_.send(commit);
  if (response.status != 201) throw_refused_write("commit of the blocks of " + std::string(name), response, url_of(name));
}

// Returns false for a blob that is already gone, so callers may repeat a deletion; a failed
// condition or a foreign lease throws instead.
bool BlobContainer::remove(std::string_view name, const WriteCondition& condition) const {
  StorageCall call{.method = "DELETE", .path = blob_path(name)};
  add_condition(call.headers, condition);
  const auto response = client_.send(call);
  if (response.status == 202) return true;
  if (is_absent(response)) return false;
  throw_refused_write("deletion of " + std::string(name), response, url_of(name));
}

// The service copies by itself, without the data passing through this process. `condition` guards
// the target and `source_etag` the source; an empty etag copies whatever version is there.
void BlobContainer::copy(std::string_view source, std::string_view target, const WriteCondition& condition,
                         const std::string& source_etag) const {
  StorageCall call{.method = "PUT",
                   .path = blob_path(target),
                   .headers = {{"x-ms-copy-source", client_.resource_url(blob_path(source))}}};
  add_condition(call.headers, condition);
  if (!source_etag.empty()) call.headers.emplace_back("x-ms-source-if-match", source_etag);
  const auto response = client_.send(call);
  if (response.status != 202 && response.status != 201) {
    throw_refused_write("copy of " + std::string(source) + " to " + std::string(target), response, url_of(target));
  }
  // An answer without the status header counts as finished, so the loop is entered only when the
  // service explicitly says "pending".
  std::string status = util::text::ascii_lower(response.header("x-ms-copy-status").value_or("success"));
  const auto deadline = std::chrono::steady_clock::now() + kCopyPatience;
  while (status == "pending") {
    // Giving up ends only the waiting here; no abort is sent, so the service may still finish the
    // copy later.
    if (std::chrono::steady_clock::now() > deadline) {
      throw AzureError("copy of " + std::string(source) + " to " + std::string(target) + " did not finish in an hour");
    }
    std::this_thread::sleep_for(kCopyPoll);
    // The state of a copy is a property of the target, so a HEAD on it shows the progress.
    const auto head = client_.send({.method = "HEAD", .path = blob_path(target)});
    if (head.status != 200) throw status_error("copy status of " + std::string(target), head, url_of(target));
    status = util::text::ascii_lower(head.header("x-ms-copy-status").value_or("success"));
  }
  // Reached with any final state other than success, such as "failed" or "aborted".
  if (status != "success") {
    throw AzureError("copy of " + std::string(source) + " to " + std::string(target) + " ended as " + status);
  }
}

// Shared by the three lease actions, which differ in headers and expected status: 201 for acquire,
// 200 for renew and release. A refusal with a lease code surfaces as BlobLeaseRefused.
util::http::Response BlobContainer::lease_call(std::string_view name, std::string_view action,
                                              util::http::Headers headers, int expected) const {
  StorageCall call{.method = "PUT", .path = blob_path(name), .query = {{"comp", "lease"}}, .headers = std::move(headers)};
  call.headers.emplace_back("x-ms-lease-action", std::string(action));
  auto response = client_.send(call);
  if (response.status != expected) {
    throw_refused_write(std::string(action) + " of the lease on " + std::string(name), response, url_of(name));
  }
  return response;
}

// The service accepts 15 to 60 seconds, or -1 for a lease without end; the value is passed on
// unchecked, and one outside that range comes back as a refusal.
std::string BlobContainer::acquire_lease(std::string_view name, std::chrono::seconds duration) const {
  const auto response =
      lease_call(name, "acquire", {{"x-ms-lease-duration", std::to_string(duration.count())}}, 201);
  const auto id = response.header("x-ms-lease-id");
  // Without the id the holder could neither renew nor release the lease, nor write to the blob, so
  // a missing one is an error.
  if (!id || id->empty()) throw AzureError("acquire of the lease on " + std::string(name) + ": no lease id in the answer");
  return *id;
}

// Has to be called again before the duration runs out if the holder wants to keep others away
// throughout; the term starts anew with each renewal.
void BlobContainer::renew_lease(std::string_view name, const std::string& lease_id) const {
  lease_call(name, "renew", {{"x-ms-lease-id", lease_id}}, 200);
}

// Frees the blob at once, where merely stopping the renewals would block others until the term
// ends.
void BlobContainer::release_lease(std::string_view name, const std::string& lease_id) const {
  lease_call(name, "release", {{"x-ms-lease-id", lease_id}}, 200);
}

}  // namespace tovik::azure
