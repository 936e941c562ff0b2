#pragma once
// POSIX-style word splitting of a configured argument list (quotes and
// backslashes; no expansions, no comments).

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::util {

// Raised for an unterminated quote or a trailing backslash.
class ShellSplitError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Words separated by runs of space, tab, CR or LF; single quotes keep
// everything literal; inside double quotes a backslash escapes only " and \;
// outside quotes a backslash makes the next character literal; touching pieces
// form one word; an empty pair of quotes is an empty word; '#' is ordinary.
std::vector<std::string> shell_split(std::string_view text);

}  // namespace tovik::util
