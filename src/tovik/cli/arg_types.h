#pragma once
// Argument types shared by the command lines: a project slug and an
// environment, each returned as typed or refused with the registry's message
// as the usage error.

#include <string>

namespace tovik::cli {

namespace detail {

// The slug as typed; util::argparse::ArgumentTypeError with the registry's message otherwise.
std::string _slug(const std::string& value);
// The environment as typed; util::argparse::ArgumentTypeError with the registry's message otherwise.
std::string _env(const std::string& value);

}  // namespace detail

}  // namespace tovik::cli
