/*
 * Streams a regular file to a callback as valid UTF-8 text. Each block is joined with the bytes
 * held back from the one before, its unfinished tail is held back in turn, and the rest is checked
 * or decoded and then delivered.
 */
#include "tovik/audit/text_blocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "tovik/util/fs.h"
#include "tovik/util/text.h"

namespace tovik::audit {
namespace {

constexpr std::size_t kBlock = 256 * 1024;

// How many trailing bytes of `bytes` begin a sequence that the next block may complete.
std::size_t incomplete_tail(std::string_view bytes) {
  // Looks back over at most three bytes, as a sequence has at most four. For a block ending in E2
  // 82, 82 is a continuation byte and E2 starts a sequence of three, so 2 is returned.
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return (b >= 0xC2 && b <= 0xF4 && length > back) ? back : 0;
  }
  return 0;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool read_text_blocks(const std::filesystem::path& path,
                      const std::function<bool(std::string_view text, bool at_end)>& on_text,
                      const std::optional<util::fs::FileIdentity>& found) {
  // Non-blocking, so a named pipe planted in a tree never hangs the open.
  Fd file{util::fs::open_to_read(path, O_NONBLOCK)};
  if (file.fd < 0) return false;
  struct stat info {};
  // The checks use the open descriptor, not the path, so they describe the very file that is read.
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (found && util::fs::FileIdentity::of(info) != *found) return false;

  std::string block(kBlock, '\0');
  std::string pending;  // the start of a sequence the next block completes
  std::string joined;
  while (true) {
    const ssize_t got = ::read(file.fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const bool at_end = got == 0;
    std::string_view bytes(block.data(), static_cast<std::size_t>(got));
    if (!pending.empty()) {
      joined = pending;
      joined.append(bytes);
      bytes = joined;
    }
    // At the end nothing can complete a held tail, so it is passed on and the decoder drops it.
    const std::size_t held = at_end ? 0 : incomplete_tail(bytes);
    const std::string_view complete = bytes.substr(0, bytes.size() - held);
    // Valid text is handed over as a view into the buffer, which the callback must not keep after
    // it returns.
    const bool keep_going = util::text::is_valid_utf8(complete) ? on_text(complete, at_end)
                                                                 : on_text(util::text::decode_ignore(complete), at_end);
    pending.assign(bytes.substr(bytes.size() - held));
    if (at_end || !keep_going) return true;
  }
}

}  // namespace tovik::audit
