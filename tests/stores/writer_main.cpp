// A separate process writing to a store, for the multi-process tests.
//   vecdb_test_writer rows <persist_dir> <collection> <id prefix> <count>
//     one upsert per chunk, through the store (the table is created if missing)
//   vecdb_test_writer big <persist_dir> <collection> <count>
//     prints "merging" and then merges <count> rows in one call; prints "done"
//   vecdb_test_writer grow <persist_dir> <table> <count>
//     the same straight on a vector table of width 8 (rows "grow-<i>")

#include "tovik/stores/lance_store.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 8;

tovik::core::Vector vector_for(int i) {
  tovik::core::Vector v(kWidth, 0.0f);
  v[static_cast<std::size_t>(i % kWidth)] = 1.0f;
  v[static_cast<std::size_t>((i / kWidth) % kWidth)] += 0.5f;
  return v;
}

int write_rows(const std::string& dir, const std::string& collection, const std::string& prefix, int count) {
  tovik::stores::LanceStore store(dir, collection, kWidth);
  for (int i = 0; i < count; ++i) {
    const std::string doc = prefix + "-" + std::to_string(i);
    store.upsert({tovik::core::Chunk{doc + "::chunk-0000", doc, "row " + doc}}, {vector_for(i)});
  }
  return 0;
}

int merge_big(const std::string& dir, const std::string& collection, int count) {
  tovik::stores::LanceStore store(dir, collection, kWidth);  // makes sure the table exists
  auto table = tovik::vecdb::Database::connect(dir).open_table(store.table_name());
  std::vector<tovik::vecdb::Row> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string doc = "big-" + std::to_string(i);
    rows.push_back({doc + "::chunk-0000", doc, "bulk text " + doc, vector_for(i), "{}"});
  }
  std::puts("merging");
  std::fflush(stdout);
  table.merge_insert(rows);
  std::puts("done");
  return 0;
}

int grow(const std::string& dir, const std::string& table_name, int count) {
  auto table = tovik::vecdb::Database::connect(dir).open_table(table_name);
  std::vector<tovik::vecdb::Row> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string doc = "grow-" + std::to_string(i);
    rows.push_back({doc + "::0", doc, "grown row " + std::to_string(i % 97) + " alpha", vector_for(i), "{}"});
  }
  std::puts("merging");
  std::fflush(stdout);
  table.merge_insert(rows);
  std::puts("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 5 && args[0] == "rows") return write_rows(args[1], args[2], args[3], std::stoi(args[4]));
    if (args.size() == 4 && args[0] == "big") return merge_big(args[1], args[2], std::stoi(args[3]));
    if (args.size() == 4 && args[0] == "grow") return grow(args[1], args[2], std::stoi(args[3]));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vecdb_test_writer: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: vecdb_test_writer rows DIR COLLECTION PREFIX COUNT | big DIR COLLECTION COUNT\n");
  return 2;
}
