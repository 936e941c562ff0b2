#pragma once
// Standard base64 (RFC 4648 alphabet) encoding and decoding, and the URL-safe alphabet without
// padding that compact signed tokens use.

#include <optional>
#include <string>
#include <string_view>

namespace tovik::util::base64 {

// The bytes of `in`, which may end in '=' padding; nullopt for any character
// outside the alphabet.
std::optional<std::string> decode(std::string_view in);

// `in` in the standard alphabet, '=' padded.
std::string encode(std::string_view in);

// The bytes of `in` in the URL-safe alphabet ('-' and '_'), strictly: no padding, no white space,
// no length that leaves a lone character, and unused trailing bits zero, so every byte string
// has exactly one accepted text. nullopt otherwise.
std::optional<std::string> decode_url_strict(std::string_view in);

// `bytes` in the URL-safe alphabet without padding.
std::string encode_url(std::string_view bytes);

}  // namespace tovik::util::base64
