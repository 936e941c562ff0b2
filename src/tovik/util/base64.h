#pragma once
// Standard base64 (RFC 4648 alphabet) encoding and decoding.

#include <optional>
#include <string>
#include <string_view>

namespace tovik::util::base64 {

// The bytes of `in`, which may end in '=' padding; nullopt for any character
// outside the alphabet.
std::optional<std::string> decode(std::string_view in);

// `in` in the standard alphabet, '=' padded.
std::string encode(std::string_view in);

}  // namespace tovik::util::base64
