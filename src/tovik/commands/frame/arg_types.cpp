/*
 * Turns the registry's refusal of a slug or an environment into the argument parser's own error
 * type, keeping the message; an exception of another type passes through both functions unchanged.
 */
#include "tovik/commands/frame/arg_types.h"

#include "tovik/config/registry.h"
#include "tovik/util/argparse.h"

namespace tovik::commands {

std::string slug_argument(const std::string& value) {
  try {
    return config::validate_slug(value);
  } catch (const config::RegistryError& e) {
    throw util::argparse::ArgumentTypeError(e.what());
  }
}

std::string environment_argument(const std::string& value) {
  try {
    return config::validate_environment(value);
  } catch (const config::RegistryError& e) {
    throw util::argparse::ArgumentTypeError(e.what());
  }
}

}  // namespace tovik::commands
