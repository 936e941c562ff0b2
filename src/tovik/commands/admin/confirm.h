#pragma once
// The interactive confirmation of the destructive commands.

#include <string>

namespace tovik::admin {

// True without asking when standard input is not a terminal (a scheduler or
// a parent process runs the command). Otherwise writes `prompt` to standard
// output and reads one answer line: true for "y" or "yes" in any case, with
// blanks around it. Throws std::runtime_error when input ends first.
bool confirmed(const std::string& prompt);

}  // namespace tovik::admin
