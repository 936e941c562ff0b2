#pragma once
// Asked at the start of every write of a store or graph, before anything is touched: it throws to
// refuse the write, and what it returns is held until the write ends (a lock that keeps what the
// write was decided for from going meanwhile). Empty for stores nothing gates.

#include <functional>
#include <memory>

namespace tovik::core {

using WriteGate = std::function<std::shared_ptr<void>()>;

}  // namespace tovik::core
