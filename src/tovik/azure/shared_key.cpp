/*
 * Builds the text that a Shared Key signature covers, signs it and formats the Authorization
 * value. A caller passes a SignedRequest to the blob or the table builder, then gives the result
 * to authorization_header, which signs it through hmac_sha256_base64. No state is kept between
 * calls. The headers must be complete before the text is built, since a covered header changed
 * afterwards no longer matches the signature.
 */
#include "tovik/azure/shared_key.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <stdexcept>

#include "tovik/util/base64.h"
#include "tovik/util/text.h"

namespace tovik::azure {
namespace {

// Only the key is lower-cased, so `name` must be lower case already. The first match wins, and an
// absent header looks the same as an empty one.
std::string header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (util::text::ascii_lower(key) == name) return value;
  }
  return {};
}

}  // namespace

std::string canonicalized_resource(std::string_view account, const SignedRequest& request) {
  std::string out = "/" + std::string(account) + request.path;
  std::map<std::string, std::vector<std::string>> params;
  // For account "acct", path "/c" and the query include=b, Comp=list, include=a the result is
  // "/acct/c", then "\ncomp:list", then "\ninclude:a,b".
  for (const auto& [name, value] : request.query) params[util::text::ascii_lower(name)].push_back(value);
  for (auto& [name, values] : params) {
    std::sort(values.begin(), values.end());
    out += "\n" + name + ":";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  }
  return out;
}

std::string blob_string_to_sign(std::string_view account, const SignedRequest& request) {
  const auto h = [&request](std::string_view name) { return header_value(request.headers, name); };
  std::string length = h("content-length");
  // A bodiless PUT sent with Content-Length 0 thus signs the same blank line as a request without
  // the header.
  if (length == "0") length.clear();
  std::string out = request.method + "\n";
  for (const std::string& value :
       {h("content-encoding"), h("content-language"), length, h("content-md5"), h("content-type"), h("date"),
        h("if-modified-since"), h("if-match"), h("if-none-match"), h("if-unmodified-since"), h("range")}) {
    out += value + "\n";
  }
  // The map gives the sorted order; if a name repeats, the last value overwrites the earlier ones.
  std::map<std::string, std::string> ms_headers;
  for (const auto& [name, value] : request.headers) {
    const std::string key = util::text::ascii_lower(name);
    if (key.starts_with("x-ms-")) ms_headers[key] = value;
  }
  for (const auto& [name, value] : ms_headers) out += name + ":" + value + "\n";
  return out + canonicalized_resource(account, request);
}

std::string table_string_to_sign(std::string_view account, const SignedRequest& request) {
  const auto h = [&request](std::string_view name) { return header_value(request.headers, name); };
  std::string date = h("x-ms-date");
  if (date.empty()) date = h("date");
  std::string out = request.method + "\n" + h("content-md5") + "\n" + h("content-type") + "\n" + date + "\n";
  out += "/" + std::string(account) + request.path;
  for (const auto& [name, value] : request.query) {
    if (util::text::ascii_lower(name) == "comp") return out + "?comp=" + value;
  }
  return out;
}

std::string hmac_sha256_base64(std::string_view key, std::string_view string_to_sign) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // `key` is raw bytes, not base64 text. SHA-256 fills 32 bytes of the larger buffer, which encode
  // to 44 characters.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(string_to_sign.data()), string_to_sign.size(), digest,
           &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return util::base64::encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string authorization_header(std::string_view account, std::string_view key, std::string_view string_to_sign) {
  return "SharedKey " + std::string(account) + ":" + hmac_sha256_base64(key, string_to_sign);
}

std::string rfc1123_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // Fixed English names keep the result independent of the process locale. tm_wday counts from
  // Sunday and tm_mon from 0, so the order of both tables matters.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buf;
}

}  // namespace tovik::azure
