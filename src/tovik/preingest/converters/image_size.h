#pragma once
// The size of an image in pixels, read from its header alone, so that an image
// too large to read safely is refused before any program decodes it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovik::preingest::converters {

// The pixels of a PNG, GIF, BMP, JPEG, WebP or TIFF image held in `bytes`
// (every page of a TIFF, the whole canvas of a GIF); nullopt when the header
// is of no such format or cannot be read.
std::optional<std::uint64_t> image_pixels(std::string_view bytes);

}  // namespace tovik::preingest::converters
