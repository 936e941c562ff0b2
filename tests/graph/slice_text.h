#pragma once
// One line of text per node or edge of a graph slice, for readable expectations.

#include "tovik/graph/deterministic.h"

#include <string>
#include <vector>

namespace tovik::testing {

// "id|type|label|{attrs}" per node.
inline std::vector<std::string> node_lines(const graph::GraphSlice& slice) {
  std::vector<std::string> out;
  for (const auto& n : slice.first) out.push_back(n.id + "|" + n.type + "|" + n.label + "|" + n.attrs.dump());
  return out;
}

// "from -type-> to", followed by the attributes when there are any.
inline std::vector<std::string> edge_lines(const graph::GraphSlice& slice) {
  std::vector<std::string> out;
  for (const auto& e : slice.second) {
    out.push_back(e.from_id + " -" + e.type + "-> " + e.to_id + (e.attrs.empty() ? "" : " " + e.attrs.dump()));
  }
  return out;
}

}  // namespace tovik::testing
