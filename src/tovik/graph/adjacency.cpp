/*
 * Keeps the graph in arrays and answers neighbour, path and subgraph questions without touching
 * the database. load() reads the rows, gives each id text a dense number through intern(), and
 * then builds the sorted edge lists that the const queries walk. A query turns its id texts into
 * numbers with find(), works on numbers alone, and turns the results back into records or id texts
 * at the end. An id can be known only as the end of an edge. Such an id has a number and edges but
 * no node record, so queries test node_of_ before they build one.
 */
#include "tovik/graph/adjacency.h"

#include "tovik/graph/sqlite_store.h"

#include <algorithm>
#include <deque>

namespace tovik::graph {

std::uint32_t Adjacency::find(std::string_view id) const {
  const auto found = index_.find(id);
  return found == index_.end() ? kNone : found->second;
}

// ids_, node_of_, out_ and in_ grow together here, so one number indexes all four. A new id starts
// without a node row.
std::uint32_t Adjacency::intern(std::string_view id) {
  if (const std::uint32_t at = find(id); at != kNone) return at;
  const auto at = static_cast<std::uint32_t>(ids_.size());
  ids_.emplace_back(id);
  // The key must view the string stored in ids_, not the caller's text, which may be gone after
  // the call. Appending to a deque leaves its existing strings in place, so earlier keys stay
  // valid.
  index_.emplace(ids_.back(), at);
  node_of_.push_back(kNone);
  out_.emplace_back();
  in_.emplace_back();
  return at;
}

std::shared_ptr<const Adjacency> Adjacency::load(util::sqlite::Connection& db) {
  auto graph = std::make_shared<Adjacency>();
  // One read transaction, so nodes and edges come from the same commit.
  util::sqlite::Transaction tx(db, util::sqlite::Transaction::Kind::Read);
  {
    util::sqlite::Statement nodes(db, "SELECT id, type, label, attrs FROM nodes");
    while (nodes.step()) {
      const std::uint32_t at = graph->intern(nodes.text(0));
      // The row number is taken before the push, so it is the index the new node is about to get.
      graph->node_of_[at] = static_cast<std::uint32_t>(graph->nodes_.size());
      graph->nodes_.push_back({std::string(nodes.text(1)), std::string(nodes.text(2)), std::string(nodes.text(3))});
    }
  }
  {
    util::sqlite::Statement edges(db, "SELECT from_id, to_id, type, attrs, rowid FROM edges");
    while (edges.step()) {
      // An edge end that has no row in nodes gets its number here and keeps kNone in node_of_.
      const std::uint32_t from = graph->intern(edges.text(0));
      const std::uint32_t to = graph->intern(edges.text(1));
      graph->edges_.push_back({from, to, std::string(edges.text(2)), std::string(edges.text(3)), edges.int64(4)});
    }
  }
  tx.commit();
  // The lists hold positions in edges_, not copies. A self-loop lands in both lists of its id.
  for (std::uint32_t e = 0; e < graph->edges_.size(); ++e) {
    graph->out_[graph->edges_[e].from].push_back(e);
    graph->in_[graph->edges_[e].to].push_back(e);
  }
  const auto& all = graph->edges_;
  const auto& ids = graph->ids_;
  // Compares id texts, because the numbers follow the order in which rows were read and say
  // nothing about the order of the ids.
  for (auto& list : graph->out_) {
    std::sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
      const int by_to = ids[all[a].to].compare(ids[all[b].to]);
      return by_to != 0 ? by_to < 0 : all[a].type < all[b].type;
    });
  }
  // The row id settles ties between edges of one type, which makes the order independent of the
  // sort algorithm.
  for (auto& list : graph->in_) {
    std::sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
      return all[a].type != all[b].type ? all[a].type < all[b].type : all[a].rowid < all[b].rowid;
    });
  }
  return graph;
}

// The caller must have checked that node_of_[at] is not kNone, since it is used as an index at
// once. Attributes stay JSON text until a record is asked for, and are parsed anew on each call.
core::GraphNode Adjacency::node_record(std::uint32_t at) const {
  const Node& node = nodes_[node_of_[at]];
  return core::GraphNode{ids_[at], node.type, node.label, detail::safe_json_loads(node.attrs)};
}

core::GraphEdge Adjacency::edge_record(const Edge& edge) const {
  return core::GraphEdge{ids_[edge.from], ids_[edge.to], edge.type, detail::safe_json_loads(edge.attrs)};
}

// An id known only as an edge end has a number but does not count as existing.
bool Adjacency::node_exists(const std::string& id) const {
  const std::uint32_t at = find(id);
  return at != kNone && node_of_[at] != kNone;
}

std::vector<core::GraphNode> Adjacency::neighbors(const std::string& seed, const std::optional<std::string>& edge_type,
                                                  const std::string& direction, int depth) const {
  const std::uint32_t start = find(seed);
  if (start == kNone) return {};
  // Any direction other than "in" or "out" follows edges both ways.
  const bool out = direction != "in", in = direction != "out";
  // Breadth first: a node within `depth` hops by any walk is within them by a shortest one.
  std::vector<std::uint8_t> seen(ids_.size(), 0);
  // Marking the seed first keeps it out of its own neighbours, even with a self-loop or a cycle.
  seen[start] = 1;
  std::vector<std::uint32_t> frontier{start}, reached;
  for (int d = 0; d < depth && !frontier.empty(); ++d) {
    std::vector<std::uint32_t> next;
    auto visit = [&](std::uint32_t e, bool forward) {
      const Edge& edge = edges_[e];
      // The type test comes before the mark, so a node refused over one edge can still be reached
      // over another of the right type.
      if (edge_type && edge.type != *edge_type) return;
      const std::uint32_t other = forward ? edge.to : edge.from;
      if (seen[other]) return;
      seen[other] = 1;
      next.push_back(other);
      reached.push_back(other);
    };
    for (const std::uint32_t at : frontier) {
      if (out) {
        for (const std::uint32_t e : out_[at]) visit(e, true);
      }
      if (in) {
        for (const std::uint32_t e : in_[at]) visit(e, false);
      }
    }
    frontier = std::move(next);
  }
  std::vector<core::GraphNode> nodes;
  // Ids without a node row are dropped only now, so the walk still passes through them: with A to
  // x to B and x not stored, depth 2 gives B.
  for (const std::uint32_t at : reached) {
    if (node_of_[at] != kNone) nodes.push_back(node_record(at));
  }
  return nodes;
}

std::optional<std::vector<std::string>> Adjacency::shortest_sequence(const std::string& from_id,
                                                                     const std::string& to_id, int max_depth,
                                                                     bool stored_ends_only) const {
  // The store's bidirectional breadth-first search, visiting ends in the
  // order its SQL yields them: every outgoing edge of the frontier in
  // frontier order, then every incoming one.
  const std::uint32_t ends[2] = {find(from_id), find(to_id)};
  // Past this check ids_ cannot be empty, so the first search on a thread always takes the sizing
  // branch below.
  if (ends[0] == kNone || ends[1] == kNone) return std::nullopt;
  // Per side, the node each reached node came from; marks of this search
  // tell reached nodes apart without clearing the arrays for every search.
  thread_local struct Scratch {
    std::vector<std::uint32_t> via[2], mark[2];
    std::uint32_t search = 0;
  } scratch;
  // The counter advances only if the arrays are large enough. When it wraps round to 0 the marks
  // are cleared, or very old ones could pass for current. The arrays serve every Adjacency used on
  // this thread, hence they never shrink.
  if (scratch.mark[0].size() < ids_.size() || ++scratch.search == 0) {
    for (int s = 0; s < 2; ++s) {
      scratch.mark[s].assign(std::max(ids_.size(), scratch.mark[s].size()), 0);
      // Old via entries may stay, because they are read only for ids marked in the current search.
      scratch.via[s].resize(scratch.mark[s].size());
    }
    scratch.search = 1;
  }
  const std::uint32_t search = scratch.search;
  auto reached = [&](int s, std::uint32_t at) { return scratch.mark[s][at] == search; };
  auto reach = [&](int s, std::uint32_t at, std::uint32_t from) {
    scratch.mark[s][at] = search;
    scratch.via[s][at] = from;
  };
  std::vector<std::uint32_t> frontier[2] = {{ends[0]}, {ends[1]}};
  int radius[2] = {0, 0};
  reach(0, ends[0], kNone);
  reach(1, ends[1], kNone);

  std::optional<std::uint32_t> meeting;
  // The radii add up to the hops covered so far. An empty frontier means that side has nothing
  // left to expand, so the two cannot meet.
  while (!meeting && radius[0] + radius[1] < max_depth && !frontier[0].empty() && !frontier[1].empty()) {
    // Expanding the smaller frontier keeps the search small; a tie goes to the from side.
    const int s = frontier[1].size() < frontier[0].size() ? 1 : 0;
    std::vector<std::uint32_t> next;
    auto visit = [&](std::uint32_t at, std::uint32_t other) {
      if (meeting || (stored_ends_only && node_of_[other] == kNone) || reached(s, other)) return;
      // Must come before the meeting test: rebuilding the path needs the via entry of the meeting
      // id on both sides.
      reach(s, other, at);
      if (reached(1 - s, other)) {
        // The first meeting ends all further visits, so visiting order decides which of several
        // equally short paths is returned.
        meeting = other;
      } else {
        next.push_back(other);
      }
    };
    for (const std::uint32_t at : frontier[s]) {
      for (const std::uint32_t e : out_[at]) visit(at, edges_[e].to);
    }
    for (const std::uint32_t at : frontier[s]) {
      for (const std::uint32_t e : in_[at]) visit(at, edges_[e].from);
    }
    frontier[s] = std::move(next);
    ++radius[s];
  }
  if (!meeting) return std::nullopt;

  // The via chains lead from the meeting id to each end. For edges A to B to C, the from side
  // expands twice and meets at C; the first loop puts B and then A in front, and the second has
  // nothing to add.
  std::deque<std::string> sequence{ids_[*meeting]};
  for (std::uint32_t at = *meeting; at != ends[0];) sequence.push_front(ids_[at = scratch.via[0][at]]);
  for (std::uint32_t at = *meeting; at != ends[1];) sequence.push_back(ids_[at = scratch.via[1][at]]);
  return std::vector<std::string>(sequence.begin(), sequence.end());
}

std::optional<core::GraphEdge> Adjacency::edge_between(const std::string& u, const std::string& v) const {
  const std::uint32_t a = find(u), b = find(v);
  if (a == kNone || b == kNone) return std::nullopt;
  // Tries u to v in full before v to u. Among parallel edges the smallest type wins, because out_
  // is sorted by target and then type.
  for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    for (const std::uint32_t e : out_[from]) {
      if (edges_[e].to == to) return edge_record(edges_[e]);
    }
  }
  return std::nullopt;
}

std::pair<std::vector<core::GraphNode>, std::vector<core::GraphEdge>> Adjacency::subgraph(const std::string& seed,
                                                                                          int depth) const {
  const std::uint32_t start = find(seed);
  if (start == kNone) return {};
  std::vector<std::uint8_t> seen(ids_.size(), 0);
  seen[start] = 1;
  // Unlike in neighbors(), the seed counts as reached, so its own record comes first if it has
  // one.
  std::vector<std::uint32_t> frontier{start}, reached{start};
  for (int d = 0; d < depth && !frontier.empty(); ++d) {
    std::vector<std::uint32_t> next;
    auto visit = [&](std::uint32_t other) {
      if (seen[other]) return;
      seen[other] = 1;
      next.push_back(other);
      reached.push_back(other);
    };
    for (const std::uint32_t at : frontier) {
      for (const std::uint32_t e : out_[at]) visit(edges_[e].to);
      for (const std::uint32_t e : in_[at]) visit(edges_[e].from);
    }
    frontier = std::move(next);
  }
  std::vector<core::GraphNode> nodes;
  // Separate from seen, which also marks ids without a record. An edge is returned only if both
  // its ends are members.
  std::vector<std::uint8_t> member(ids_.size(), 0);
  for (const std::uint32_t at : reached) {
    if (node_of_[at] == kNone) continue;
    member[at] = 1;
    nodes.push_back(node_record(at));
  }
  if (nodes.empty()) return {};
  std::vector<core::GraphEdge> edges;
  for (const std::uint32_t at : reached) {
    if (!member[at]) continue;
    // Scanning outgoing lists alone yields each edge once, as reached holds no id twice.
    for (const std::uint32_t e : out_[at]) {
      if (member[edges_[e].to]) edges.push_back(edge_record(edges_[e]));
    }
  }
  return {std::move(nodes), std::move(edges)};
}

}  // namespace tovik::graph
