#pragma once
// A predicate over file paths that restricts what an axis run plans, loads or
// counts; an empty function means no restriction.

#include <filesystem>
#include <functional>

namespace tovik::cli {

using PathFilter = std::function<bool(const std::filesystem::path&)>;

}  // namespace tovik::cli
