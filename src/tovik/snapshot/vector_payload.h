#pragma once
// The payload of a vector zone: one gzip member of JSON lines, one line per
// row, {"id": ..., "e": [...], "d": ..., "m": {...}}, ASCII only.

#include <string>
#include <string_view>

#include "tovik/core/protocols.h"

namespace tovik::snapshot {

// Throws PayloadError when the bundle's lists differ in length or a vector
// holds a value that is not finite.
std::string encode_vector_payload(const core::ZoneBundle& bundle);

// Every line parsed before anything is returned. Throws PayloadError for a
// payload that is empty, not gzip or cut short, a blank line, a line that is
// not a JSON object or lacks "id", "e", "d" or "m" (extra keys are ignored),
// and rows whose vectors differ in width.
core::ZoneBundle decode_vector_payload(std::string_view raw);

}  // namespace tovik::snapshot
