#pragma once

// Reading a file as UTF-8 text in bounded memory: fixed-size blocks, bytes that do not decode
// dropped (as a whole-file decode would drop them), and no sequence split between two blocks.

#include <filesystem>
#include <functional>
#include <string_view>

namespace tovik::audit {

// Calls on_text with the decoded text of each block in order (the last call has at_end true);
// on_text returns false to stop reading. False when the path is not a readable regular file or
// a read fails.
bool read_text_blocks(const std::filesystem::path& path,
                      const std::function<bool(std::string_view text, bool at_end)>& on_text);

}  // namespace tovik::audit
