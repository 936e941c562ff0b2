#pragma once
// Asked at the start of every write of a store or a graph, before anything is touched: it throws to
// refuse the write, and what it returns is held until the write ends (a lock that keeps what the
// write was decided for from going meanwhile). Empty where nothing gates the writes. Named here, the
// floor below both the contracts and the records that make one.

#include <functional>
#include <memory>

namespace tovik::util {

using WriteGate = std::function<std::shared_ptr<void>()>;

}  // namespace tovik::util
