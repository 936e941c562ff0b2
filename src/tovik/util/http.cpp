#include "tovik/util/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "tovik/util/env.h"
#include "tovik/util/text.h"

namespace tovik::util::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl opens its sockets without close-on-exec: a child started while a request is under way
// must not hold its connection.
curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool iequals(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

bool is_credential_header(std::string_view name) {
  for (std::string_view known : {"authorization", "proxy-authorization", "api-key", "x-api-key"}) {
    if (iequals(name, known)) return true;
  }
  return false;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  bool has_userinfo = false;
};

UrlParts parse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw HttpError(ErrorKind::Other, "malformed URL");
  }
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string& out) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), part, &value, 0) == CURLUE_OK && value != nullptr) {
      out = value;
      curl_free(value);
      return true;
    }
    return false;
  };
  get(CURLUPART_SCHEME, parts.scheme);
  get(CURLUPART_HOST, parts.host);
  std::string user;
  parts.has_userinfo = get(CURLUPART_USER, user);
  parts.scheme = text::ascii_lower(parts.scheme);
  return parts;
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = env::get(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) throw HttpError(ErrorKind::Other, "out of memory building request headers");
    list = next;
  }
  curl_slist* list = nullptr;
};

// The most of an error answer's body kept when the caller streams bodies.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

struct Collector {
  Response response;
  const std::function<void(std::string_view)>* sink = nullptr;
  std::size_t max_body = 0;  // 0: none
  std::size_t received = 0;  // of a success answer's body, while max_body bounds it
  bool too_large = false;
  bool error_body_cut = false;  // an error answer's body ended where its kept text ends
  std::exception_ptr sink_error;
  // When the head of the final answer (not an interim 1xx) had come whole.
  std::optional<std::chrono::steady_clock::time_point> head_at{};

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto& c = *static_cast<Collector*>(self);
    const bool success = c.response.status >= 200 && c.response.status < 300;
    const std::size_t n = size * count;
    if (c.max_body > 0 && success) {
      if (c.received == 0 && c.announces_too_much()) {
        c.too_large = true;
        return 0;  // ends the transfer before anything of it is kept or handed on
      }
      if (n > c.max_body - c.received) {
        c.too_large = true;
        return 0;  // ends the transfer: the rest is never read
      }
      c.received += n;
      if (c.sink == nullptr) {
        c.response.body.append(data, n);
        return n;
      }
    }
    if (c.sink == nullptr || !success) {
      // An error answer's text is kept for the message, never handed to the sink; a bounded request
      // reads no more of it than it keeps, so a peer cannot hold it with an endless error body.
      const bool bounded = c.sink != nullptr || c.max_body > 0;
      const std::size_t room = bounded ? std::min(n, kMaxErrorBody - std::min(kMaxErrorBody, c.response.body.size())) : n;
      c.response.body.append(data, room);
      if (room < n) {
        c.error_body_cut = true;
        return 0;
      }
      return n;
    }
    try {
      (*c.sink)(std::string_view(data, size * count));
    } catch (...) {
      // Never let an exception cross libcurl: stop the transfer, rethrow after.
      c.sink_error = std::current_exception();
      return 0;
    }
    return size * count;
  }

  bool announces_too_much() const {
    const std::string announced = response.header("Content-Length").value_or("");
    const auto length = text::parse_int(announced);
    if (!length) return text::is_whole_number_text(announced);  // past any 64-bit length
    return *length > 0 && static_cast<std::uint64_t>(*length) > max_body;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& c = *static_cast<Collector*>(self);
    auto& r = c.response;
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      // The blank line that ends a head; an interim answer's (100 Continue) is not the answer.
      if (r.status >= 200) c.head_at = std::chrono::steady_clock::now();
    } else if (line.starts_with("HTTP/")) {
      // A new status line (after an interim 1xx): start this response afresh.
      r.headers.clear();
      r.reason.clear();
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        const auto rest = line.substr(space + 1);
        const auto reason_at = rest.find(' ');
        r.status = std::atoi(std::string(rest.substr(0, reason_at)).c_str());
        if (reason_at != std::string_view::npos) r.reason = std::string(rest.substr(reason_at + 1));
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(text::strip(line.substr(colon + 1))));
    }
    return size * count;
  }
};

// "10 s", "26.5 s".
std::string seconds_text(std::chrono::milliseconds duration) {
  const long long tenths = (duration.count() + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

// "65536 bytes", "12 bytes".
std::string bytes_text(std::uint64_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

// Ends a request whose owner stops it, or that passed one of its deadlines: the whole exchange's
// (grown with its size), its head's, its body's (grown with what came of it), or the one of the
// work it is part of. libcurl asks it about once a second, also while connecting or waiting.
struct Watch {
  Watch(const Request& watched, const Collector& answer) : request(watched), collector(answer) {}

  const Request& request;
  const Collector& collector;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool cancelled = false;
  std::string overdue{};  // why a deadline passed; empty while none did
  std::exception_ptr error;

  bool needed() const {
    return request.cancelled || deadline_grows() || request.head_timeout.count() > 0 || request.deadline;
  }
  bool deadline_grows() const { return request.timeout_bytes_per_second > 0 && request.timeout.count() > 0; }
  // The time `bytes` buy at the request's pace.
  std::chrono::milliseconds bought(std::uint64_t bytes) const {
    if (request.timeout_bytes_per_second == 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(bytes * 1000 / request.timeout_bytes_per_second);
  }

  static int on_progress(void* self, curl_off_t /*download_total*/, curl_off_t downloaded, curl_off_t upload_total,
                         curl_off_t uploaded) {
    auto& w = *static_cast<Watch*>(self);
    try {
      if (w.request.cancelled && w.request.cancelled()) {
        w.cancelled = true;
        return 1;
      }
    } catch (...) {
      w.error = std::current_exception();
      return 1;
    }
    w.overdue = w.passed(std::chrono::steady_clock::now(), static_cast<std::uint64_t>(downloaded),
                         static_cast<std::uint64_t>(std::max(upload_total, uploaded)));
    return w.overdue.empty() ? 0 : 1;
  }

  // Why the request is overdue at `now`; empty while it is not.
  std::string passed(std::chrono::steady_clock::time_point now, std::uint64_t received, std::uint64_t sent) const {
    if (request.deadline && now > *request.deadline) return "no complete answer before the deadline of its work";
    if (request.head_timeout.count() > 0) {
      if (!collector.head_at) {
        return now - started <= request.head_timeout ? "" : "no answer within " + seconds_text(request.head_timeout);
      }
      if (request.timeout.count() == 0) return "";
      // Only the body that came buys time, not the length its head announces (a peer could
      // announce a terabyte and trickle).
      const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(now - *collector.head_at);
      if (taken <= request.timeout + bought(received)) return "";
      return "the answer came too slowly: " + bytes_text(received) + " of it in " + seconds_text(taken) +
             " after its head";
    }
    if (!deadline_grows()) return "";
    // What is sent is ours to know; an answer buys time only with the bytes it delivered.
    const auto allowed = request.timeout + bought(received + sent);
    return now - started <= allowed ? "" : "no complete answer within " + seconds_text(allowed);
  }
};

ErrorKind classify(CURLcode code, CURL* curl) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      // Nothing sent yet means the connection itself timed out.
      long request_size = 0;
      curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_size);
      return request_size > 0 ? ErrorKind::Timeout : ErrorKind::Unreachable;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return ErrorKind::Unreachable;
    case CURLE_GOT_NOTHING:    // closed without a word of an answer
    case CURLE_PARTIAL_FILE:   // closed before the answer's announced end
    case CURLE_RECV_ERROR:     // reset while answering
    case CURLE_SEND_ERROR:     // reset while the request went out
      return ErrorKind::Cut;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  constexpr std::string_view kLoopbackHosts[] = {"127.0.0.1", "localhost", "::1", "::ffff:127.0.0.1"};
  return std::find(std::begin(kLoopbackHosts), std::end(kLoopbackHosts), host) != std::end(kLoopbackHosts);
}

bool is_loopback_url_host(std::string_view host) {
  // A URL writes an IPv6 host in brackets ("http://[::1]:8080"), and only an IPv6 one.
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (!bracketed) return host.find(':') == std::string_view::npos && is_loopback_host(host);
  host = host.substr(1, host.size() - 2);
  return host.find(':') != std::string_view::npos && is_loopback_host(host);
}

std::optional<Origin> origin_of(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  const std::string text(url);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME, 0);
  const auto host = part(CURLUPART_HOST, 0);
  const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) return std::nullopt;
  Origin origin{.scheme = text::ascii_lower(*scheme), .host = text::ascii_lower(*host)};
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  const auto number = text::parse_int(*port);
  if (!number) return std::nullopt;
  origin.port = static_cast<long>(*number);
  return origin;
}

Response send(const Request& request) {
  global_init();
  const UrlParts url = parse_url(request.url);
  if (url.scheme != "http" && url.scheme != "https") {
    throw HttpError(ErrorKind::Other, "unsupported URL scheme " + text::py_repr(url.scheme));
  }
  const bool loopback = is_loopback_url_host(url.host);
  bool credentials = request.sends_credentials || url.has_userinfo;
  for (const auto& [name, value] : request.headers) credentials = credentials || is_credential_header(name);
  if (credentials && url.scheme == "http" && !loopback) {
    throw HttpError(ErrorKind::RefusedInsecure,
                    "refusing to send credentials over plain http to " + url.host + "; use https");
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) throw HttpError(ErrorKind::Other, "cannot create an HTTP client handle");
  CURL* curl = handle.get();

  HeaderList header_list;
  bool has_accept = false;
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    has_accept = has_accept || iequals(name, "accept");
    has_content_type = has_content_type || iequals(name, "content-type");
    has_expect = has_expect || iequals(name, "expect");
    // "Name;" is how curl sends a header with an empty value.
    header_list.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // "Name:" drops a header libcurl would add on its own: the request carries
  // only the caller's headers plus Host and Content-Length.
  if (!has_accept) header_list.add("Accept:");
  if (!has_content_type) header_list.add("Content-Type:");
  if (!has_expect) header_list.add("Expect:");

  // Proxies come from our environment view (never libcurl's own getenv);
  // loopback traffic always goes direct.
  std::string proxy;
  std::string no_proxy;
  if (!loopback) {
    auto p = url.scheme == "https" ? first_env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                   : first_env({"http_proxy", "all_proxy", "ALL_PROXY"});
    if (p) proxy = *p;
    if (auto np = first_env({"no_proxy", "NO_PROXY"})) no_proxy = *np;
  }

  Collector collector;
  collector.max_body = request.max_body_bytes;
  if (request.body_sink) collector.sink = &request.body_sink;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);  // keeps the reason phrase
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collector::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collector);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Collector::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &collector);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  Watch watch(request, collector);
  if (request.timeout.count() > 0 && !watch.deadline_grows() && request.head_timeout.count() == 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (watch.needed()) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Watch::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
  }
  if (request.read_timeout.count() > 0) {
    const long seconds = static_cast<long>((request.read_timeout.count() + 999) / 1000);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
  }

  const std::string method = text::ascii_upper(request.method);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" && method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // Methods that carry a body send one even when empty (Content-Length: 0).
  const bool body_method = method == "POST" || method == "PUT" || method == "PATCH" || method == "MERGE";
  if (method != "HEAD" && (body_method || !request.body.empty())) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    if (method == "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
  }

  const CURLcode code = curl_easy_perform(curl);
  if (collector.sink_error) std::rethrow_exception(collector.sink_error);
  if (watch.error) std::rethrow_exception(watch.error);
  if (watch.cancelled) throw HttpError(ErrorKind::Cancelled, "stopped before an answer came");
  if (!watch.overdue.empty()) {
    long sent = 0;
    curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
    throw HttpError(sent > 0 ? ErrorKind::Timeout : ErrorKind::Unreachable, watch.overdue, collector.head_at.has_value());
  }
  if (collector.too_large) {
    throw HttpError(ErrorKind::TooLarge,
                    "the answer is larger than " + std::to_string(request.max_body_bytes) + " bytes; it was not read");
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && collector.error_body_cut)) {
    std::string message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    for (char& c : message) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    throw HttpError(classify(code, curl), std::string(text::rstrip(text::decode_replace(message))),
                    collector.head_at.has_value());
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  collector.response.status = static_cast<int>(status);
  return std::move(collector.response);
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace tovik::util::http
