#include "tovik/graph/digraph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tovik::graph {

namespace {

using Index = Digraph::Index;

std::uint64_t edge_key(Index from, Index to) { return (std::uint64_t{from} << 32) | to; }

NodeList closure(const Digraph& g, Index seed, bool forward) {
  std::vector<char> seen(g.size(), 0);
  std::vector<Index> queue{seed};
  seen[seed] = 1;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const auto& next = forward ? g.successors(queue[head]) : g.predecessors(queue[head]);
    for (const Index w : next) {
      if (!seen[w]) {
        seen[w] = 1;
        queue.push_back(w);
      }
    }
  }
  seen[seed] = 0;  // left out even when a cycle leads back to it
  NodeList out;
  for (Index v = 0; v < g.size(); ++v) {
    if (seen[v]) out.push_back(v);
  }
  return out;
}

// Strongly connected components with more than one node among the nodes
// marked in `member` (iterative Tarjan).
std::vector<NodeList> strong_components(const Digraph& g, const NodeList& nodes, const std::vector<char>& member) {
  constexpr Index kUnvisited = std::numeric_limits<Index>::max();
  std::unordered_map<Index, Index> index, low;
  std::vector<Index> stack;
  std::unordered_set<Index> on_stack;
  struct Frame {
    Index node;
    std::size_t next;
  };
  std::vector<Frame> calls;
  std::vector<NodeList> out;
  Index counter = 0;
  auto index_of = [&](Index v) {
    auto it = index.find(v);
    return it == index.end() ? kUnvisited : it->second;
  };
  auto visit = [&](Index v) {
    index[v] = low[v] = counter++;
    stack.push_back(v);
    on_stack.insert(v);
    calls.push_back({v, 0});
  };

  for (const Index root : nodes) {
    if (index_of(root) != kUnvisited) continue;
    visit(root);
    while (!calls.empty()) {
      const Index u = calls.back().node;
      const auto& succ = g.successors(u);
      if (calls.back().next < succ.size()) {
        const Index w = succ[calls.back().next++];
        if (!member[w]) continue;
        if (index_of(w) == kUnvisited) {
          visit(w);
        } else if (on_stack.contains(w)) {
          low[u] = std::min(low[u], index[w]);
        }
        continue;
      }
      calls.pop_back();
      if (!calls.empty()) low[calls.back().node] = std::min(low[calls.back().node], low[u]);
      if (low[u] == index[u]) {
        NodeList component;
        Index w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack.erase(w);
          component.push_back(w);
        } while (w != u);
        if (component.size() > 1) out.push_back(std::move(component));
      }
    }
  }
  return out;
}

class Collector {
 public:
  explicit Collector(std::size_t limit) : limit_(limit) {}
  // False once the limit is reached (and marks the result as cut).
  bool add(NodeList item) {
    if (result_.items.size() >= limit_) {
      result_.truncated = true;
      return false;
    }
    result_.items.push_back(std::move(item));
    return true;
  }
  Enumeration take() { return std::move(result_); }

 private:
  std::size_t limit_;
  Enumeration result_;
};

// Johnson's circuit search inside one strongly connected component that
// holds `start`; `member` marks the component. False once the collector is full.
bool circuits_through(const Digraph& g, Index start, const std::vector<char>& member, Collector& out) {
  std::unordered_set<Index> blocked{start};
  std::unordered_set<Index> closed;
  std::unordered_map<Index, std::unordered_set<Index>> blockers;
  NodeList path{start};
  auto in_component = [&](Index v) {
    NodeList nbrs;
    for (const Index w : g.successors(v)) {
      if (member[w] && w != v) nbrs.push_back(w);
    }
    return nbrs;
  };
  struct Frame {
    Index node;
    NodeList nbrs;
  };
  std::vector<Frame> stack;
  stack.push_back({start, in_component(start)});

  while (!stack.empty()) {
    Frame& frame = stack.back();
    const Index here = frame.node;
    if (!frame.nbrs.empty()) {
      const Index next = frame.nbrs.back();
      frame.nbrs.pop_back();
      if (next == start) {
        if (!out.add(path)) return false;
        closed.insert(path.begin(), path.end());
      } else if (!blocked.contains(next)) {
        path.push_back(next);
        closed.erase(next);
        blocked.insert(next);
        stack.push_back({next, in_component(next)});
        continue;
      }
    }
    if (stack.back().nbrs.empty()) {
      if (closed.contains(here)) {
        std::vector<Index> pending{here};
        while (!pending.empty()) {
          const Index v = pending.back();
          pending.pop_back();
          if (blocked.erase(v)) {
            auto it = blockers.find(v);
            if (it != blockers.end()) {
              pending.insert(pending.end(), it->second.begin(), it->second.end());
              it->second.clear();
            }
          }
        }
      } else {
        for (const Index w : in_component(here)) blockers[w].insert(here);
      }
      stack.pop_back();
      path.pop_back();
    }
  }
  return true;
}

}  // namespace

Index Digraph::add_node(std::string_view id) {
  if (auto it = index_.find(id); it != index_.end()) return it->second;
  if (ids_.size() >= std::numeric_limits<Index>::max()) throw std::length_error("graph too large");
  const auto node = static_cast<Index>(ids_.size());
  ids_.emplace_back(id);
  index_.emplace(ids_.back(), node);
  succ_.emplace_back();
  pred_.emplace_back();
  return node;
}

void Digraph::add_edge(std::string_view from, std::string_view to) {
  const Index u = add_node(from);
  const Index v = add_node(to);
  if (!edge_keys_.insert(edge_key(u, v)).second) return;
  succ_[u].push_back(v);
  pred_[v].push_back(u);
}

void Digraph::reserve(std::size_t nodes, std::size_t edges) {
  index_.reserve(nodes);
  succ_.reserve(nodes);
  pred_.reserve(nodes);
  edge_keys_.reserve(edges);
}

std::optional<Index> Digraph::find(std::string_view id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

NodeList ancestors(const Digraph& g, Index seed) { return closure(g, seed, /*forward=*/false); }

NodeList descendants(const Digraph& g, Index seed) { return closure(g, seed, /*forward=*/true); }

Enumeration simple_cycles(const Digraph& g, std::size_t limit) {
  Collector out(limit);
  for (Index v = 0; v < g.size(); ++v) {
    const auto& succ = g.successors(v);
    if (std::find(succ.begin(), succ.end(), v) != succ.end() && !out.add({v})) return out.take();
  }

  std::vector<char> member(g.size(), 1);
  NodeList all(g.size());
  for (Index v = 0; v < g.size(); ++v) all[v] = v;
  std::vector<NodeList> pending = strong_components(g, all, member);
  std::fill(member.begin(), member.end(), 0);

  while (!pending.empty()) {
    NodeList component = std::move(pending.back());
    pending.pop_back();
    for (const Index v : component) member[v] = 1;
    const Index start = component.back();
    const bool more = circuits_through(g, start, member, out);
    member[start] = 0;
    component.pop_back();
    if (!more) return out.take();
    auto rest = strong_components(g, component, member);
    for (const Index v : component) member[v] = 0;
    for (auto& c : rest) pending.push_back(std::move(c));
  }
  return out.take();
}

std::vector<NodeList> weakly_connected_components(const Digraph& g) {
  std::vector<char> seen(g.size(), 0);
  std::vector<NodeList> out;
  for (Index root = 0; root < g.size(); ++root) {
    if (seen[root]) continue;
    NodeList component{root};
    seen[root] = 1;
    for (std::size_t head = 0; head < component.size(); ++head) {
      const Index u = component[head];
      for (const auto* next : {&g.successors(u), &g.predecessors(u)}) {
        for (const Index w : *next) {
          if (!seen[w]) {
            seen[w] = 1;
            component.push_back(w);
          }
        }
      }
    }
    out.push_back(std::move(component));
  }
  return out;
}

Enumeration all_shortest_paths(const Digraph& g, Index source, Index target, std::size_t limit) {
  Collector out(limit);
  if (source == target) {
    out.add({source});
    return out.take();
  }
  constexpr int kUnreached = -1;
  std::vector<int> dist(g.size(), kUnreached);
  std::vector<NodeList> preds(g.size());
  std::vector<Index> queue{source};
  dist[source] = 0;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const Index u = queue[head];
    if (dist[target] != kUnreached && dist[u] >= dist[target]) break;
    for (const Index w : g.successors(u)) {
      if (dist[w] == kUnreached) {
        dist[w] = dist[u] + 1;
        queue.push_back(w);
        preds[w].push_back(u);
      } else if (dist[w] == dist[u] + 1) {
        preds[w].push_back(u);
      }
    }
  }
  if (dist[target] == kUnreached) return out.take();

  // Walk the predecessor lists back from the target, one choice per level.
  NodeList reversed{target};
  std::vector<std::size_t> choice{0};
  while (!choice.empty()) {
    const Index at = reversed.back();
    if (at == source) {
      if (!out.add(NodeList(reversed.rbegin(), reversed.rend()))) break;
    } else if (choice.back() < preds[at].size()) {
      reversed.push_back(preds[at][choice.back()++]);
      choice.push_back(0);
      continue;
    }
    reversed.pop_back();
    choice.pop_back();
  }
  return out.take();
}

std::vector<double> pagerank(const Digraph& g, const PageRankOptions& options) {
  const std::size_t n = g.size();
  if (n == 0) return {};
  const double alpha = options.alpha;
  std::vector<double> share(n, 0.0);  // alpha / out-degree, 0 for dangling nodes
  std::vector<Index> dangling;
  for (Index v = 0; v < n; ++v) {
    const auto out_degree = g.successors(v).size();
    if (out_degree == 0) {
      dangling.push_back(v);
    } else {
      share[v] = alpha / static_cast<double>(out_degree);
    }
  }
  const double teleport = (1.0 - alpha) / static_cast<double>(n);
  std::vector<double> scores(n, 1.0 / static_cast<double>(n));
  std::vector<double> prev(n);
  std::vector<double> weighted(n);
  for (int sweep = 0; sweep < options.max_iter; ++sweep) {
    prev.swap(scores);
    double dangling_mass = 0.0;
    for (const Index v : dangling) dangling_mass += prev[v];
    const double base = teleport + alpha * dangling_mass / static_cast<double>(n);
    for (Index v = 0; v < n; ++v) weighted[v] = prev[v] * share[v];
    double error = 0.0;
    for (Index v = 0; v < n; ++v) {
      double score = base;
      for (const Index p : g.predecessors(v)) score += weighted[p];
      scores[v] = score;
      error += std::fabs(score - prev[v]);
    }
    if (error < static_cast<double>(n) * options.tol) break;
  }
  return scores;
}

}  // namespace tovik::graph
