#include "tovik/util/credentials.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "tovik/util/base64.h"
#include "tovik/util/env.h"
#include "tovik/util/http.h"
#include "tovik/util/text.h"
#include "tovik/util/text_list.h"

namespace tovik::util::credentials {
namespace {

constexpr std::string_view kMark = "[REDACTED]";

// The secret parts of a connection string ("AccountName=a;AccountKey=k;..."): its account key,
// shared access key or shared access signature, which a message may quote without the rest.
std::vector<std::string> connection_string_secrets(std::string_view value) {
  std::vector<std::string> secrets;
  for (const std::string& part : text::split_list(value, {.separator = ";"})) {
    const auto equals = part.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = text::ascii_lower(text::strip(std::string_view(part).substr(0, equals)));
    const std::string_view secret = text::strip(std::string_view(part).substr(equals + 1));
    if ((key == "accountkey" || key == "sharedaccesskey" || key == "sharedaccesssignature") && !secret.empty()) {
      secrets.emplace_back(secret);
    }
  }
  return secrets;
}

// The signature of a shared access signature (the value of its sig parameter), bare or as the
// query of a URL.
std::optional<std::string> signature_of(std::string_view value) {
  if (const auto query = value.find('?'); query != std::string_view::npos) value.remove_prefix(query + 1);
  value = value.substr(0, value.find('#'));
  for (const std::string_view parameter : text::split(value, "&")) {
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos || equals + 1 == parameter.size()) continue;
    if (text::ascii_lower(text::strip(parameter.substr(0, equals))) == "sig") {
      return std::string(parameter.substr(equals + 1));
    }
  }
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// `encoded` (percent-encoded) with the hex digits of its escapes in lower case.
std::string lower_hex_escapes(std::string encoded) {
  for (std::size_t i = 0; i + 2 < encoded.size(); ++i) {
    if (encoded[i] != '%') continue;
    encoded[i + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(encoded[i + 1])));
    encoded[i + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(encoded[i + 2])));
    i += 2;
  }
  return encoded;
}

// `secret` as JSON text may write it, each '/' escaped ("\\/").
std::string json_escaped_slashes(std::string_view secret) {
  std::string out;
  for (const char c : secret) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The characters of any base64 text that encode `secret` starting `shift` bytes into a three-byte
// group, whatever comes before and after it: those its bytes alone decide. Character j carries the
// bits 6j to 6j+5 of the encoded bytes.
std::string base64_core(std::string_view secret, std::size_t shift) {
  const std::string encoded = base64::encode(std::string(shift, '\0') + std::string(secret));
  const std::size_t first = (8 * shift + 5) / 6;
  const std::size_t end = 8 * (shift + secret.size()) / 6;
  return end > first ? encoded.substr(first, end - first) : std::string();
}

using Range = std::pair<std::size_t, std::size_t>;  // [begin, end) of a text

void add_occurrences(std::string_view text, std::string_view secret, std::vector<Range>& ranges) {
  for (auto at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
    ranges.emplace_back(at, at + secret.size());
  }
}

// `text` with the ranges, merged where they overlap, replaced by the mark.
std::string replaced(std::string_view text, std::vector<Range> ranges) {
  if (ranges.empty()) return std::string(text);
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  std::size_t done = 0;
  for (std::size_t i = 0; i < ranges.size();) {
    const std::size_t begin = ranges[i].first;
    std::size_t end = ranges[i].second;
    for (++i; i < ranges.size() && ranges[i].first < end; ++i) end = std::max(end, ranges[i].second);
    out.append(text.substr(done, begin - done)).append(kMark);
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace

const CredentialVariable* server_credential(std::string_view name) {
  const auto found = std::find_if(SERVER_CREDENTIAL_VARIABLES.begin(), SERVER_CREDENTIAL_VARIABLES.end(),
                                  [&](const CredentialVariable& variable) { return variable.name == name; });
  return found == SERVER_CREDENTIAL_VARIABLES.end() ? nullptr : &*found;
}

bool is_devops_token(std::string_view name) {
  return name == SHARED_DEVOPS_TOKEN_VARIABLE || name.starts_with(DEVOPS_TOKEN_PREFIX);
}

bool has_credential_form(std::string_view value) {
  return !connection_string_secrets(value).empty() || signature_of(value).has_value();
}

bool is_withheld(std::string_view name, std::string_view value) {
  return server_credential(name) != nullptr || is_devops_token(name) || has_credential_form(value);
}

std::vector<std::string> configured_credentials() {
  std::vector<std::string> values;
  for (const auto& [name, value] : env::snapshot()) {
    if (value.empty()) continue;
    if (is_devops_token(name)) {
      values.push_back(value);
    } else if (const CredentialVariable* listed = server_credential(name)) {
      switch (listed->value) {
        case CredentialValue::Secret:
        case CredentialValue::ConnectionString: values.push_back(value); break;
        case CredentialValue::SecretList:
          for (auto& key : text::split_list(value, {.keep_empty = true})) values.push_back(std::move(key));
          break;
        case CredentialValue::Locator: break;
      }
    }
    // Whatever variable holds them: a connection string whole and its secrets alone, a signature.
    std::vector<std::string> parts = connection_string_secrets(value);
    if (!parts.empty()) values.push_back(value);
    for (auto& part : parts) values.push_back(std::move(part));
    if (auto signature = signature_of(value)) values.push_back(std::move(*signature));
  }
  return values;
}

Mask::Mask() : Mask(configured_credentials()) {}

Mask::Mask(const std::vector<std::string>& secrets) {
  const auto add = [this](std::string form, std::size_t shortest) {
    if (form.size() >= shortest) forms_.push_back(std::move(form));
  };
  for (const std::string& secret : secrets) {
    if (secret.size() < SHORTEST_MASKED) continue;
    add(secret, SHORTEST_MASKED);
    for (std::size_t shift = 0; shift < 3; ++shift) add(base64_core(secret, shift), SHORTEST_ENCODED);
    // Percent-encoded as any client may write it: hex digits in either case, '/' encoded or left;
    // and JSON's '\/'. Of the value too where the secret is given encoded (a SAS signature).
    const std::string decoded = percent_decoded(secret);
    for (const std::string& value : {secret, decoded}) {
      for (const bool keep_slash : {false, true}) {
        const std::string encoded = http::percent_encode(value, keep_slash);
        add(encoded, SHORTEST_ENCODED);
        add(lower_hex_escapes(encoded), SHORTEST_ENCODED);
      }
      add(json_escaped_slashes(value), SHORTEST_ENCODED);
    }
    add(decoded, SHORTEST_ENCODED);
  }
  std::sort(forms_.begin(), forms_.end());
  forms_.erase(std::unique(forms_.begin(), forms_.end()), forms_.end());
  for (const std::string& form : forms_) longest_ = std::max(longest_, form.size());
}

std::string Mask::text(std::string_view text) const {
  std::vector<Range> ranges;
  for (const std::string& form : forms_) add_occurrences(text, form, ranges);
  return replaced(text, std::move(ranges));
}

}  // namespace tovik::util::credentials
