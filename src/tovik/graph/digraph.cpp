/*
 * Keeps a directed graph under string ids and runs reachability, cycle, component, shortest-path
 * and ranking searches on it. A hash table maps ids to dense indices, so most searches can use
 * plain vectors indexed by node. Adding a node or edge only records it and clears built_; the next
 * neighbour or edge-count query sorts the edges and rebuilds compressed lists. Spans returned for
 * neighbours point into those lists, so the graph must not change while one is in use. Traversals
 * keep explicit stacks or queues instead of recursing, so long chains cannot exhaust the call
 * stack.
 */
#include "tovik/graph/digraph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace tovik::graph {

namespace {

using Index = Digraph::Index;

// Breadth-first search over a queue that is only appended to, with head marking the next node to
// expand. The seed must be a valid index, because seen[seed] is written unchecked.
NodeList closure(const Digraph& g, Index seed, bool forward) {
  std::vector<char> seen(g.size(), 0);
  std::vector<Index> queue{seed};
  seen[seed] = 1;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const auto& next = forward ? g.successors(queue[head]) : g.predecessors(queue[head]);
    for (const Index w : next) {
      if (!seen[w]) {
        // Marking on insertion, not on expansion, puts a node in the queue at most once, so cycles
        // terminate.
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
  // Maps keep the cost in step with the nodes visited, not the graph's size; simple_cycles calls
  // this again for every component it shrinks.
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
        // The position advances before visit() pushes a frame, since that push may move the
        // frames; u later resumes at its following successor.
        const Index w = succ[calls.back().next++];
        if (!member[w]) continue;
        if (index_of(w) == kUnvisited) {
          visit(w);
        } else if (on_stack.contains(w)) {
          // Only a node still on the stack can share u's component. One already popped belongs to
          // a finished component and must not lower low[u].
          low[u] = std::min(low[u], index[w]);
        }
        continue;
      }
      calls.pop_back();
      // Hands the child's low to its parent, as a recursive version would on return. If u closes
      // its own component, low[u] exceeds the parent's value and changes nothing.
      if (!calls.empty()) low[calls.back().node] = std::min(low[calls.back().node], low[u]);
      // With edges 0→1, 1→0 and 1→2, node 2 closes alone and is dropped; node 1 has low 0, so it
      // waits until node 0 pops 1 and then 0. The root therefore comes last in a component.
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
    // The cut is marked only when one more item arrives: with limit 2, the second add succeeds and
    // the third sets truncated, so exactly two results count as complete.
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
  // Blocked nodes are on the current path or were left without finding a way back to start;
  // skipping them avoids repeating fruitless searches.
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
    // This reference dies when a frame is pushed below, so that branch continues at once and later
    // code goes through stack.back().
    Frame& frame = stack.back();
    const Index here = frame.node;
    if (!frame.nbrs.empty()) {
      const Index next = frame.nbrs.back();
      frame.nbrs.pop_back();
      if (next == start) {
        if (!out.add(path)) return false;
        // Every node on the path now lies on a found circuit, so each is unblocked when the search
        // leaves it.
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
        // Unblocking spreads to nodes that were waiting on this one. erase() returns 0 for a node
        // already free, which ends the spread even when nodes wait on each other.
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
        // No circuit was found through here, so it stays blocked until one of its successors is
        // unblocked and a route to start may exist again.
        for (const Index w : in_component(here)) blockers[w].insert(here);
      }
      stack.pop_back();
      path.pop_back();
    }
  }
  return true;
}

}  // namespace

namespace {

std::uint64_t hash_of(std::string_view id) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(id) | 1u);  // never 0
}

}  // namespace

// Linear probing that ends at the id's slot or the first free one, where the id would go. It needs
// a non-empty table with a free slot, or the loop would not end.
std::size_t Digraph::slot_of(std::string_view id, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) return i;
    // Comparing the stored hash first avoids most string comparisons; the id still decides, as
    // different ids can share a hash.
    if ((slot >> 32) == hash && ids_[(slot & 0xffffffffu) - 1] == id) return i;
  }
}

void Digraph::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(16, old.size() * 2), 0);
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t slot : old) {
    if (slot == 0) continue;
    // The hash kept in the upper half gives the new position without reading the id again.
    std::size_t i = (slot >> 32) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

Index Digraph::add_node(std::string_view id) {
  // Growing comes before probing because it moves every slot. The table stays at most half full:
  // 16 slots take 8 ids, and the ninth call finds 18 > 16 and doubles it.
  if ((ids_.size() + 1) * 2 > slots_.size()) grow();
  const std::uint64_t hash = hash_of(id);
  const std::size_t i = slot_of(id, hash);
  if (slots_[i] != 0) return static_cast<Index>((slots_[i] & 0xffffffffu) - 1);
  // Keeps index + 1 within the slot's low 32 bits and leaves the largest Index free as the
  // unvisited mark in strong_components.
  if (ids_.size() >= std::numeric_limits<Index>::max() - 1) throw std::length_error("graph too large");
  const auto node = static_cast<Index>(ids_.size());
  ids_.emplace_back(id);
  slots_[i] = (hash << 32) | (std::uint64_t{node} + 1);
  built_ = false;
  return node;
}

void Digraph::add_edge(std::string_view from, std::string_view to) {
  // A separate statement fixes the numbering, since the evaluation order of two nested add_node
  // calls would be unspecified.
  const Index u = add_node(from);
  add_edge(u, add_node(to));
}

void Digraph::add_edge(Index from, Index to) {
  if (from >= ids_.size() || to >= ids_.size()) throw std::out_of_range("edge to a node that is not in the graph");
  edges_.emplace_back(from, to);
  built_ = false;
}

void Digraph::reserve(std::size_t nodes, std::size_t edges) {
  ids_.reserve(nodes);
  while (nodes * 2 > slots_.size()) grow();
  edges_.reserve(edges);
}

std::optional<Index> Digraph::find(std::string_view id) const {
  // An empty table has no slot to probe, and its mask would wrap around.
  if (slots_.empty()) return std::nullopt;
  const std::uint64_t slot = slots_[slot_of(id, hash_of(id))];
  if (slot == 0) return std::nullopt;
  return static_cast<Index>((slot & 0xffffffffu) - 1);
}

std::size_t Digraph::edge_count() const {
  build_adjacency();
  return succ_.size();
}

std::span<const Index> Digraph::successors(Index node) const {
  build_adjacency();
  return {succ_.data() + succ_start_[node], succ_start_[node + 1] - succ_start_[node]};
}

std::span<const Index> Digraph::predecessors(Index node) const {
  build_adjacency();
  return {pred_.data() + pred_start_[node], pred_start_[node + 1] - pred_start_[node]};
}

// Compressed neighbour lists: edges sorted by (source, target) with repeats
// dropped give the successors; counting them by target gives the predecessors.
void Digraph::build_adjacency() const {
  if (built_) return;
  const std::size_t n = ids_.size();
  auto& edges = edges_;
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

  // Edges (0,1), (0,2), (2,1) on three nodes give succ_start_ 0,2,2,3 and pred_start_ 0,0,2,3:
  // node v's neighbours lie from entry v up to entry v + 1, and the extra last entry closes the
  // final list.
  succ_start_.assign(n + 1, 0);
  pred_start_.assign(n + 1, 0);
  for (const auto& [u, v] : edges) {
    ++succ_start_[u + 1];
    ++pred_start_[v + 1];
  }
  for (std::size_t i = 0; i < n; ++i) {
    succ_start_[i + 1] += succ_start_[i];
    pred_start_[i + 1] += pred_start_[i];
  }
  succ_.resize(edges.size());
  pred_.resize(edges.size());
  // A moving write position per target. Edges arrive sorted by source, so each predecessor list
  // comes out ascending as well.
  std::vector<std::size_t> pred_fill(pred_start_.begin(), pred_start_.end() - 1);
  for (std::size_t e = 0; e < edges.size(); ++e) {
    succ_[e] = edges[e].second;
    pred_[pred_fill[edges[e].second]++] = edges[e].first;
  }
  built_ = true;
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
  // From here on member marks just the component in hand, so the searches cannot stray into
  // another pending one.
  std::fill(member.begin(), member.end(), 0);

  while (!pending.empty()) {
    NodeList component = std::move(pending.back());
    pending.pop_back();
    for (const Index v : component) member[v] = 1;
    const Index start = component.back();
    const bool more = circuits_through(g, start, member, out);
    // All circuits through start are reported, so it is removed and the remainder split again.
    // Later circuits cannot contain it, which is why none appears twice.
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
    // The component doubles as the search queue, and following edges both ways ignores their
    // direction.
    for (std::size_t head = 0; head < component.size(); ++head) {
      const Index u = component[head];
      for (const auto next : {g.successors(u), g.predecessors(u)}) {
        for (const Index w : next) {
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
    // The queue is in distance order, so by now every node one step before the target has been
    // expanded and its predecessor list is complete.
    if (dist[target] != kUnreached && dist[u] >= dist[target]) break;
    for (const Index w : g.successors(u)) {
      if (dist[w] == kUnreached) {
        dist[w] = dist[u] + 1;
        queue.push_back(w);
        preds[w].push_back(u);
      } else if (dist[w] == dist[u] + 1) {
        // A further equally short way to w: its node is kept too, so that every shortest path can
        // be rebuilt.
        preds[w].push_back(u);
      }
    }
  }
  if (dist[target] == kUnreached) return out.take();

  // Walk the predecessor lists back from the target, one choice per level.
  NodeList reversed{target};
  // Runs parallel to reversed: choice[i] is the next predecessor to try for reversed[i]. Both are
  // popped together to backtrack.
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
    // Teleport and dangling shares keep the total at 1. For the single edge 0→1 with alpha 0.85,
    // the first sweep has base 0.075 + 0.85 × 0.5 / 2 = 0.2875, giving scores 0.2875 and 0.7125.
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
