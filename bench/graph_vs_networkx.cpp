// Builds one generated graph (canonical node and edge types) in our SQLite
// graph store and, from the same exported edge list, in Python's networkx
// (run as a separate process), then times the same questions on both sides:
// neighbours within two hops either way, one shortest undirected path,
// weakly connected components of the whole graph, and PageRank. Prints, per
// operation, whether the answers agree and our time over networkx's:
//   op=<name> ratio=<ours/networkx> ...
//
// Usage: bench_graph_vs_networkx [--nodes N] [--edges M] [--queries Q] [--python PATH]
//   defaults: 100000 nodes, 500000 edges, 300 queries, /usr/bin/python3.

#include "tovik/graph/nx_engine.h"
#include "tovik/graph/sqlite_store.h"
#include "tovik/util/json.h"
#include "tovik/util/process.h"
#include "splitmix_rng.h"
#include "usage.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tovik::core::GraphEdge;
using tovik::core::GraphNode;
using tovik::core::Value;
using Clock = std::chrono::steady_clock;

// The networkx side: the same graph from the exported files, the same
// questions (one untimed pass of the per-query ones first, components best of
// two), one JSON line of timings and answers.
constexpr const char* kNetworkxSide = R"PY(
import importlib.util, json, sys, time
import networkx as nx
from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python

nodes_file, edges_file, seeds_file, pairs_file = sys.argv[1:5]
G = nx.DiGraph()
with open(nodes_file, encoding="utf-8") as f:
    G.add_nodes_from((i, {"type": t}) for i, t in (line.rstrip("\n").split("\t") for line in f))
with open(edges_file, encoding="utf-8") as f:
    G.add_edges_from((a, b, {"type": t}) for a, b, t in (line.rstrip("\n").split("\t") for line in f))
U = G.to_undirected(as_view=True)
seeds = open(seeds_file, encoding="utf-8").read().split("\n")[:-1]
pairs = [line.split("\t") for line in open(pairs_file, encoding="utf-8").read().split("\n")[:-1]]

# One untimed pass first, as on our side.
for s in seeds:
    nx.single_source_shortest_path_length(U, s, cutoff=2)
for a, b in pairs:
    try:
        nx.shortest_path(U, a, b)
    except nx.NetworkXNoPath:
        pass

nb_times, nb_counts = [], []
for s in seeds:
    t = time.perf_counter()
    reached = nx.single_source_shortest_path_length(U, s, cutoff=2)
    nb_times.append(time.perf_counter() - t)
    nb_counts.append(len(reached) - 1)

sp_times, sp_lengths = [], []
for a, b in pairs:
    t = time.perf_counter()
    try:
        length = len(nx.shortest_path(U, a, b)) - 1
    except nx.NetworkXNoPath:
        length = -1
    sp_times.append(time.perf_counter() - t)
    sp_lengths.append(length)

wcc_time = float("inf")
for _ in range(2):
    t = time.perf_counter()
    components = list(nx.weakly_connected_components(G))
    wcc_time = min(wcc_time, time.perf_counter() - t)

if importlib.util.find_spec("scipy") is not None:
    pagerank, pagerank_impl = nx.pagerank, "pagerank"
else:
    pagerank, pagerank_impl = _pagerank_python, "_pagerank_python (no scipy)"
t = time.perf_counter()
scores = pagerank(G, alpha=0.85)
pr_time = time.perf_counter() - t
top = sorted(scores.items(), key=lambda kv: -kv[1])[:10]

print(json.dumps({
    "version": nx.__version__, "nodes": G.number_of_nodes(), "edges": G.number_of_edges(),
    "nb_times": nb_times, "nb_counts": nb_counts, "sp_times": sp_times, "sp_lengths": sp_lengths,
    "wcc_time": wcc_time, "wcc_count": len(components), "wcc_largest": max(map(len, components)),
    "pr_time": pr_time, "pr_impl": pagerank_impl, "pr_top": top,
}))
)PY";

// The defaults here stand for any flag left out. parse_options overwrites them and then checks the
// sizes together, because generate relies on those limits and does not test them again.
struct Options {
  std::size_t nodes = 100000;
  std::size_t edges = 500000;
  std::size_t queries = 300;
  std::string python = "/usr/bin/python3";
};

using tovik::bench::Rng;

// generate draws an index below std::size of this array, so adding, removing or reordering entries
// changes the generated graph even though the random seed is fixed.
const char* const kEdgeTypes[] = {"parent_of", "mentions",  "blocks",  "blocked_by", "implements",  "fixes",
                                  "touches",   "references", "affects", "depends_on", "derives_from"};

// The remainder of i by 8 picks the type, so consecutive indices cycle through eight types, and
// the index inside the id keeps ids distinct. For i = 100 the remainder is 4 and 100 % 97 is 3,
// giving the id "FILE-src/m3/f100.py". No id or type may contain a tab or newline, because
// write_exports puts them unescaped into tab-separated lines.
GraphNode make_node(std::size_t i) {
  const std::string n = std::to_string(i);
  switch (i % 8) {
    case 0:
      return {"WI-" + n, "WorkItem", "Work item " + n, Value::object({{"state", "Active"}})};
    case 1:
      return {"US-" + n, "Spec", "Story " + n, Value::object({{"lifecycle", "implemented"}})};
    case 2:
      return {"BUG-" + n, "Bug", "Bug " + n, Value::object({{"severity", "high"}})};
    case 3:
      return {"ADR-" + n, "Adr", "Decision " + n, Value::object()};
    case 4:
      return {"FILE-src/m" + std::to_string(i % 97) + "/f" + n + ".py", "File", "f" + n + ".py",
              Value::object({{"language", "python"}})};
    case 5:
      return {"PERSON-dev-" + n, "Person", "Dev " + n, Value::object()};
    case 6:
      return {"EPIC-" + n, "Epic", "Epic " + n, Value::object()};
    default:
      return {"AREA-area-" + n, "Area", "Area " + n, Value::object()};
  }
}

// Edges, seeds and pairs refer to nodes by id text, not by index, so both sides can be asked
// exactly the same questions.
struct Generated {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::vector<std::string> seeds;
  std::vector<std::pair<std::string, std::string>> pairs;
};

// The generator starts from a constant, so equal options give the same graph and the same queries
// on each run. The order of the draws is part of that: moving or adding one shifts everything
// drawn after it.
Generated generate(const Options& options) {
  Generated g;
  Rng rng(20240611);
  for (std::size_t i = 0; i < options.nodes; ++i) g.nodes.push_back(make_node(i));
  std::set<std::tuple<std::size_t, std::size_t, std::size_t>> seen;
  // Counts accepted edges rather than attempts, so a repeated (from, to, type) triple is redrawn
  // and the requested number is still reached. Self-loops are allowed, and two nodes may be joined
  // several times by different types. networkx's DiGraph keeps one edge per ordered pair, so its
  // own edge count can be lower than the one requested.
  while (g.edges.size() < options.edges) {
    const auto from = rng.below(options.nodes);
    const auto to = rng.below(options.nodes);
    const auto type = rng.below(std::size(kEdgeTypes));
    if (!seen.emplace(from, to, type).second) continue;
    g.edges.push_back({g.nodes[from].id, g.nodes[to].id, kEdgeTypes[type], Value::object()});
  }
  for (std::size_t q = 0; q < options.queries; ++q) {
    g.seeds.push_back(g.nodes[rng.below(options.nodes)].id);
    const auto a = rng.below(options.nodes);
    auto b = rng.below(options.nodes);
    // Moves a clashing end to the next node, wrapping at the end: with 5 nodes and a = b = 4, b
    // becomes 0. At least two nodes are needed for this to yield a different one, which
    // parse_options ensures. The length check in run depends on the ends differing.
    if (b == a) b = (a + 1) % options.nodes;
    g.pairs.emplace_back(g.nodes[a].id, g.nodes[b].id);
  }
  return g;
}

// The column order must match how the Python script unpacks each line. Every line ends in a
// newline, including the last, because the script drops the final piece after splitting the seeds
// and pairs. The streams are flushed and closed on return, before run starts the process that
// reads them.
void write_exports(const Generated& g, const fs::path& dir) {
  std::ofstream nodes(dir / "nodes.tsv"), edges(dir / "edges.tsv"), seeds(dir / "seeds.txt"), pairs(dir / "pairs.tsv"),
      script(dir / "networkx_side.py");
  for (const auto& n : g.nodes) nodes << n.id << '\t' << n.type << '\n';
  for (const auto& e : g.edges) edges << e.from_id << '\t' << e.to_id << '\t' << e.type << '\n';
  for (const auto& s : g.seeds) seeds << s << '\n';
  for (const auto& [a, b] : g.pairs) pairs << a << '\t' << b << '\n';
  script << kNetworkxSide;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The total stays in seconds for the ratios, while the other three are in milliseconds for
// printing.
struct Summary {
  double mean_ms = 0;
  double p50_ms = 0;
  double p95_ms = 0;
  double total_s = 0;
};

// Takes its argument by value because it sorts it, leaving the caller's list in query order. An
// empty list gives all zeros and avoids dividing by its size.
Summary summarise(std::vector<double> seconds) {
  Summary s;
  if (seconds.empty()) return s;
  s.total_s = std::accumulate(seconds.begin(), seconds.end(), 0.0);
  std::sort(seconds.begin(), seconds.end());
  // Picks an actual sample without interpolating, at index q times the size rounded down. With 10
  // samples, 0.50 gives index 5, the sixth smallest, and 0.95 gives 9.5, so index 9, the largest.
  // The cap keeps a q of 1 inside the list.
  auto at = [&](double q) { return seconds[std::min(seconds.size() - 1, static_cast<std::size_t>(q * seconds.size()))]; };
  s.mean_ms = s.total_s / static_cast<double>(seconds.size()) * 1e3;
  s.p50_ms = at(0.50) * 1e3;
  s.p95_ms = at(0.95) * 1e3;
  return s;
}

std::vector<double> doubles(const nlohmann::json& array) { return array.get<std::vector<double>>(); }

// Arguments are read as flag and value pairs, so a flag without a value or an unknown flag returns
// false, and main then prints the usage. A flag given twice keeps its last value.
bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--nodes") {
      options.nodes = std::stoul(value);
    } else if (arg == "--edges") {
      options.edges = std::stoul(value);
    } else if (arg == "--queries") {
      options.queries = std::stoul(value);
    } else if (arg == "--python") {
      options.python = value;
    } else {
      return false;
    }
  }
  // The edge limit lets the loop in generate finish: there are nodes * nodes * 11 possible
  // triples, so at most one in eleven is used and redraws stay uncommon. With 2 nodes, 4 edges
  // pass and 5 are refused, although 44 triples exist.
  return options.nodes >= 2 && options.edges <= options.nodes * options.nodes;
}

// Returns 0 when all four operations agree, 1 when at least one differs, and 2 when the comparison
// could not be made. The timings are only printed and do not affect the result.
int run(const Options& options) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/bench_graph_XXXXXX";
  if (!mkdtemp(pattern)) {
    std::cerr << "cannot make a temporary folder\n";
    return 2;
  }
  const fs::path work = pattern;
  // Removes the folder on every way out of run, including early returns and exceptions, which main
  // catches. It is declared before the stores, so it is destroyed after them and the database is
  // closed before its files go. The error_code overload reports a failed removal without throwing
  // from the destructor.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{work};

  const Generated g = generate(options);
  write_exports(g, work);
  std::printf("graph nodes=%zu edges=%zu queries=%zu\n", g.nodes.size(), g.edges.size(), options.queries);

  auto start = Clock::now();
  {
    // The inner scope destroys the writer before build_s is computed, so the time includes closing
    // the store as well as both upserts.
    tovik::graph::SqliteGraphStore writer(work / "graph");
    writer.upsert_nodes(g.nodes);
    writer.upsert_edges(g.edges);
  }
  std::printf("ours build_s=%.2f\n", seconds_since(start));
  std::fflush(stdout);
  // Queried as the server queries it: read-only, after the ingest has closed its store.
  tovik::graph::SqliteGraphStore store(work / "graph", {.read_only = true});

  // networkx first, in its own process, while our store sits idle.
  start = Clock::now();
  // The script takes its files by position from sys.argv[1:5], so the order must stay nodes,
  // edges, seeds, pairs. The timeout is one hour, covering the interpreter's start, loading the
  // graph and both query passes.
  const auto py = tovik::util::process::run(
      {options.python, (work / "networkx_side.py").string(), (work / "nodes.tsv").string(),
       (work / "edges.tsv").string(), (work / "seeds.txt").string(), (work / "pairs.tsv").string()},
      {.timeout = std::chrono::milliseconds(3600 * 1000)});
  if (py.status != 0) {
    std::cerr << "networkx side failed (status " << py.status << "): " << py.err.substr(0, 2000) << py.error << "\n";
    return 2;
  }
  // Output that is not a single JSON document throws here, which main turns into exit code 2. The
  // run_s printed next spans the whole process, while the ratios use the times the script measured
  // around each operation.
  const auto nx = nlohmann::json::parse(py.out);
  std::printf("networkx version=%s run_s=%.1f pagerank_impl=%s\n", nx["version"].get<std::string>().c_str(),
              seconds_since(start), nx["pr_impl"].get<std::string>().c_str());

  // Our side: the same questions, through the store and the engine as callers
  // use them, after the same untimed pass.
  start = Clock::now();
  // This pass is measured as one block and reported only as ours_first_pass_mean_ms. It is kept
  // out of the ratio, since networkx's first pass is not timed at all.
  for (const auto& seed : g.seeds) store.neighbors(seed, {.depth = 2});
  const double nb_cold = seconds_since(start);
  start = Clock::now();
  // Our search stops at 6 hops while networkx's has no limit, so the lengths are reconciled before
  // they are compared further down.
  for (const auto& [a, b] : g.pairs) store.path(a, b, {.max_depth = 6});
  const double sp_cold = seconds_since(start);
  std::vector<double> nb_times;
  std::vector<std::size_t> nb_counts;
  for (const auto& seed : g.seeds) {
    const auto t = Clock::now();
    const auto found = store.neighbors(seed, {.depth = 2});
    nb_times.push_back(seconds_since(t));
    // networkx's count has the start node subtracted, so the two match only if the result here
    // leaves the seed out.
    nb_counts.push_back(found.size());
  }
  std::vector<double> sp_times;
  std::vector<int> sp_lengths;
  for (const auto& [a, b] : g.pairs) {
    const auto t = Clock::now();
    const auto found = store.path(a, b, {.max_depth = 6});
    sp_times.push_back(seconds_since(t));
    // The script reports hops, the nodes on the path less one, with -1 for no path. The size
    // stored here is compared directly with that.
    sp_lengths.push_back(found ? static_cast<int>(found->size()) : -1);
  }
  // The global operations load the whole graph from the store on every call.
  tovik::graph::GraphNxEngine engine(store);
  tovik::graph::IdLists components;
  // Starts above any real duration so the first pass replaces it. The better of two passes is
  // kept, as in the script, while PageRank is timed once on both sides.
  double wcc_time = 1e300;
  for (int run = 0; run < 2; ++run) {
    start = Clock::now();
    components = engine.global_weakly_connected_components();
    wcc_time = std::min(wcc_time, seconds_since(start));
  }
  start = Clock::now();
  const auto scores = engine.global_pagerank();
  const double pr_time = seconds_since(start);

  // Agreement of the answers.
  const auto nx_counts = nx["nb_counts"].get<std::vector<std::size_t>>();
  // Compares element by element, which works because both sides go through the seeds in the same
  // order.
  const bool nb_agree = nx_counts == nb_counts;
  const auto nx_lengths = nx["sp_lengths"].get<std::vector<int>>();
  bool sp_agree = true;
  std::size_t reachable = 0;
  for (std::size_t i = 0; i < nx_lengths.size(); ++i) {
    // Brings networkx's unlimited answer down to our limit: 4 stays 4, while 8 becomes -1, as does
    // an existing -1. Without this, each path longer than 6 hops would count as a disagreement.
    const int expected = nx_lengths[i] >= 1 && nx_lengths[i] <= 6 ? nx_lengths[i] : -1;
    if (expected > 0) ++reachable;
    sp_agree = sp_agree && expected == sp_lengths[i];
  }
  // Compares the number of components and the size of the largest, not their members. It expects
  // our engine to list the largest first, whereas the script takes a maximum. The emptiness test
  // must come before front().
  const bool wcc_agree = components.size() == nx["wcc_count"].get<std::size_t>() && !components.empty() &&
                         components.front().size() == nx["wcc_largest"].get<std::size_t>();
  std::unordered_map<std::string, double> ours;
  for (const auto& [id, score] : scores) ours.emplace(id, score);
  double max_diff = 0;
  for (const auto& entry : nx["pr_top"]) {
    // Only networkx's ten highest scores are checked. Indexing the map creates a zero for an id we
    // did not score, so a missing node shows up as a difference equal to its whole networkx score.
    max_diff = std::max(max_diff, std::fabs(ours[entry[0].get<std::string>()] - entry[1].get<double>()));
  }
  const bool pr_agree = max_diff < 1e-6;

  const Summary our_nb = summarise(nb_times), nx_nb = summarise(doubles(nx["nb_times"]));
  const Summary our_sp = summarise(sp_times), nx_sp = summarise(doubles(nx["sp_times"]));
  const double nx_wcc = nx["wcc_time"].get<double>(), nx_pr = nx["pr_time"].get<double>();

  // Each ratio divides our total time by networkx's, so a value below 1 means ours was faster.
  std::printf("op=neighbors_depth2 ratio=%.3f agree=%s ours_mean_ms=%.3f ours_p50_ms=%.3f ours_p95_ms=%.3f "
              "nx_mean_ms=%.3f nx_p95_ms=%.3f ours_first_pass_mean_ms=%.3f mean_found=%.1f\n",
              our_nb.total_s / nx_nb.total_s, nb_agree ? "true" : "false", our_nb.mean_ms, our_nb.p50_ms,
              our_nb.p95_ms, nx_nb.mean_ms, nx_nb.p95_ms, nb_cold / static_cast<double>(g.seeds.size()) * 1e3,
              static_cast<double>(std::accumulate(nb_counts.begin(), nb_counts.end(), std::size_t{0})) /
                  static_cast<double>(nb_counts.size()));
  // The within_6_hops figure shows how many pairs tested a real path; for the rest, agreement
  // means only that our side found none within the limit.
  std::printf("op=shortest_path ratio=%.3f agree=%s ours_mean_ms=%.3f ours_p95_ms=%.3f nx_mean_ms=%.3f "
              "nx_p95_ms=%.3f ours_first_pass_mean_ms=%.3f within_6_hops=%zu/%zu\n",
              our_sp.total_s / nx_sp.total_s, sp_agree ? "true" : "false", our_sp.mean_ms, our_sp.p95_ms,
              nx_sp.mean_ms, nx_sp.p95_ms, sp_cold / static_cast<double>(g.pairs.size()) * 1e3, reachable,
              nx_lengths.size());
  std::printf("op=weakly_connected_components ratio=%.3f agree=%s ours_s=%.3f nx_s=%.3f components=%zu\n",
              wcc_time / nx_wcc, wcc_agree ? "true" : "false", wcc_time, nx_wcc, components.size());
  std::printf("op=pagerank ratio=%.3f agree=%s ours_s=%.3f nx_s=%.3f top10_max_abs_diff=%.2e\n", pr_time / nx_pr,
              pr_agree ? "true" : "false", pr_time, nx_pr, max_diff);
  return nb_agree && sp_agree && wcc_agree && pr_agree ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (tovik::bench::asked_for_help(argc, argv, "bench_graph_vs_networkx [--nodes N] [--edges M] [--queries Q] [--python PATH]")) return 0;
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::cerr << "usage: bench_graph_vs_networkx [--nodes N] [--edges M] [--queries Q] [--python PATH]\n";
    return 2;
  }
  // Exceptions from the store, the JSON parsing or the file system end with code 2, which keeps 1
  // for answers that differ.
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 2;
  }
}
