/*
 * Passes what was typed to the registry's validators and rethrows a RegistryError as the parser's
 * argument error with the same message; other exceptions pass through unchanged.
 */
#include "tovik/cli/arg_types.h"

#include "tovik/config/registry.h"
#include "tovik/util/argparse.h"

namespace tovik::cli {

std::string detail::_slug(const std::string& value) {
  try {
    return config::validate_slug(value);
  } catch (const config::RegistryError& e) {
    throw util::argparse::ArgumentTypeError(e.what());
  }
}

std::string detail::_env(const std::string& value) {
  try {
    return config::validate_environment(value);
  } catch (const config::RegistryError& e) {
    throw util::argparse::ArgumentTypeError(e.what());
  }
}

}  // namespace tovik::cli
