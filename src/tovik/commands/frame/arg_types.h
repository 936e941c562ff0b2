#pragma once
// Argument types shared by the command lines: a project slug and an
// environment, each returned as typed or refused with the registry's message
// as the usage error.

#include <string>

namespace tovik::commands {

// The slug as typed; util::argparse::ArgumentTypeError with the registry's message otherwise.
std::string slug_argument(const std::string& value);
// The environment as typed; util::argparse::ArgumentTypeError with the registry's message otherwise.
std::string environment_argument(const std::string& value);

}  // namespace tovik::commands
