#pragma once
// The width of a vector (its number of values) as the layers pass it on.

#include <functional>
#include <variant>

namespace tovik::core {

// A width, or a function asked for it only when a table is actually created
// (it may load a model).
using Dimension = std::variant<int, std::function<int()>>;

}  // namespace tovik::core
