#pragma once

// Reading a file as UTF-8 text in bounded memory: fixed-size blocks, bytes that do not decode
// dropped (as a whole-file decode would drop them), and no sequence split between two blocks.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "tovik/util/fs.h"

namespace tovik::audit {

// Calls on_text with the decoded text of each block in order (the last call has at_end true);
// on_text returns false to stop reading. False when the path is not a readable regular file, when
// `found` is given and the file opened is not that one (exchanged since it was found), or when a
// read fails.
bool read_text_blocks(const std::filesystem::path& path,
                      const std::function<bool(std::string_view text, bool at_end)>& on_text,
                      const std::optional<util::fs::FileIdentity>& found = std::nullopt);

}  // namespace tovik::audit
