#pragma once
// A predicate over file paths that restricts what an axis run plans, loads or
// counts; an empty function means no restriction.

#include <filesystem>
#include <functional>

namespace tovik::cli {

using PathFilter = std::function<bool(const std::filesystem::path&)>;

namespace detail {

// `first` alone when `second` is empty; otherwise a filter that asks `second`
// only for paths that `first` accepts.
PathFilter _both(PathFilter first, PathFilter second);

}  // namespace detail

}  // namespace tovik::cli
