/*
 * Gives tests throwaway store homes and, on top of them, homes whose snapshots go to a storage
 * emulator of their own. A home works by setting environment variables, and settings are loaded
 * again on each call, so backup, restore and rollback act on whichever home's environment is in
 * force at that moment. Rows and graph files are written straight into the persist folder, while
 * blob helpers talk to the emulator directly and so see what was published whatever the
 * environment says. Register the project before writing rows, because the collection names tests
 * use start with its id, 001.
 */
#pragma once
// Homes for the snapshot tests: a store home with project "acme" (env "prd")
// registered, and one wired to a fresh storage emulator.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config_env.h"
#include "support/azurite.h"
#include "support/ports.h"
#include "tovik/azure/blob_container.h"
#include "tovik/config/registry.h"
#include "tovik/snapshot/config.h"
#include "tovik/snapshot/zones.h"
#include "tovik/stores/lance_store.h"
#include "tovik/util/env.h"
#include "tovik/util/json.h"

namespace tovik::snapshot {

// A home with project "acme" (env "prd") registered, so its id is 001.
class StoreHome {
 public:
  StoreHome() {
    env.set("TOVIK_PROJECT", "acme");
    env.set("TOVIK_ENVIRONMENT", "prd");
    env.set("TOVIK_GRAPH_ENABLED", "true");
  }
  config::Settings settings() const { return config::load_settings(); }
  void register_project() const { EXPECT_EQ(project_id(settings(), /*auto_register=*/true), "001"); }
  // Follows the environment, not this object: while a replica is alive this returns the replica's
  // folder, so take the path beforehand if the home's own is needed.
  std::filesystem::path persist() const { return settings().persist_dir; }

  void put_rows(const std::string& collection, const std::vector<std::string>& texts, int width = 3) const {
    put_rows_into(persist(), collection, texts, width);
  }
  static void put_rows_into(const std::filesystem::path& persist, const std::string& collection,
                            const std::vector<std::string>& texts, int width = 3) {
    // Ids come from the position in texts, so a second call replaces D0, D1 and so on, and a
    // shorter list leaves the higher rows in place.
    stores::LanceStore store(persist, collection, width);
    std::vector<core::Chunk> chunks;
    std::vector<core::Vector> vectors;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      chunks.push_back({"D" + std::to_string(i) + "::chunk-0000", "D" + std::to_string(i), texts[i],
                        core::Metadata{{"chunk_index", 0}}});
      core::Vector v(static_cast<std::size_t>(width), 0.0f);
      v[i % v.size()] = 1.0f;
      // Keeps the vectors distinct once the positions wrap. At width 3, rows 0 to 3 get (1, 0, 0),
      // (0.25, 1, 0), (0.5, 0, 1) and (1.75, 0, 0).
      v[0] += 0.25f * static_cast<float>(i);
      vectors.push_back(v);
    }
    store.upsert(chunks, vectors);
  }
  std::vector<std::string> texts(const std::string& collection) const { return texts_in(persist(), collection); }
  static std::vector<std::string> texts_in(const std::filesystem::path& persist, const std::string& collection) {
    stores::LanceStore store(persist, collection, stores::open_only);
    std::vector<std::string> out;
    for (const auto& text : store.export_zone().documents) out.push_back(text);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Vector and hybrid answers to two questions.
  static std::vector<std::pair<std::string, double>> answers(const std::filesystem::path& persist, const std::string& collection) {
    // Both questions are three numbers wide, so the collection must have width 3. Hits stay in the
    // order the store returned them, which makes a comparison cover ranking too.
    stores::LanceStore store(persist, collection, stores::open_only);
    std::vector<std::pair<std::string, double>> out;
    for (const auto& hit : store.search({1.0f, 0.5f, 0.0f}, {.k = 10})) out.emplace_back(hit.chunk_id, hit.score);
    for (const auto& hit : store.hybrid_search({0.0f, 1.0f, 0.0f}, "password", {.k = 10})) {
      out.emplace_back(hit.chunk_id, hit.score);
    }
    return out;
  }
  void put_graph(const std::string& content) const {
    testing::ConfigEnv::write(persist() / "graph" / "001" / "graph.db", content);
  }

  testing::ConfigEnv env;
};

// A home wired to a fresh emulator.
class EmulatorHome : public StoreHome {
 public:
  // The azurite member is constructed before this body runs, so its connection string is ready to
  // use.
  EmulatorHome() {
    env.set("TOVIK_SNAPSHOT_ENABLED", "1");
    env.set("TOVIK_SNAPSHOT_CONNECTION_STRING", azurite.connection_string());
  }
  std::optional<std::string> blob(const std::string& name) const {
    return azure::BlobContainer(
               azure::StorageClient(azure::parse_connection_string(azurite.connection_string()), azure::Service::Blob),
               "tovik-snapshots")
        .get(name);
  }
  void put_blob(const std::string& name, const std::string& data) const {
    azure::BlobContainer container(
        azure::StorageClient(azure::parse_connection_string(azurite.connection_string()), azure::Service::Blob),
        "tovik-snapshots");
    // Lets a test put a blob before any backup has made the container, and is repeated on every
    // put.
    container.create();
    container.put(name, data);
  }
  void delete_blob(const std::string& name) const {
    const azure::StorageClient client(azure::parse_connection_string(azurite.connection_string()), azure::Service::Blob);
    ASSERT_EQ(client.send({.method = "DELETE", .path = "/tovik-snapshots/" + name}).status, 202) << name;
  }
  // The emulator's account at a loopback port where nothing listens.
  std::string unreachable() const {
    return "DefaultEndpointsProtocol=http;AccountName=" + azurite.account() + ";AccountKey=" + azurite.key() +
           ";BlobEndpoint=http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/" +
           azurite.account() + ";";
  }
  nlohmann::json manifest(const std::string& zone) const {
    // The manifest must already be published under acme/prd, since the optional is dereferenced
    // unchecked.
    return util::json::loads(*blob("acme/prd/zones/" + zone + "/manifest.json"));
  }
  // Publishes `payload` as the zone's current version with a manifest that describes it.
  void publish_raw(const std::string& zone, const std::string& payload) const {
    const std::string base = "acme/prd/zones/" + zone;
    // The hash and size below are taken from these same bytes, so a restore gets past the
    // integrity check and on to the content.
    put_blob(base + "/current." + std::string(ext(zone)), payload);
    put_blob(base + "/manifest.json", util::json::dumps(nlohmann::ordered_json{
                                          {"current", {{"sha", sha(payload)}, {"bytes", payload.size()}, {"created", ""}}},
                                          {"previous", nullptr}}));
  }
  // Another replica: a new, empty home on the same container, until the object goes.
  std::unique_ptr<testing::ConfigEnv> replica() const {
    // Read while the caller's environment is still in force. The prefix is not carried over, so a
    // test that changed it sets it on the replica as well.
    const auto mode = util::env::get("TOVIK_SNAPSHOT_MODE");
    auto other = std::make_unique<testing::ConfigEnv>();
    other->set("TOVIK_PROJECT", "acme");
    other->set("TOVIK_ENVIRONMENT", "prd");
    other->set("TOVIK_GRAPH_ENABLED", "true");
    other->set("TOVIK_SNAPSHOT_ENABLED", "1");
    other->set("TOVIK_SNAPSHOT_CONNECTION_STRING", azurite.connection_string());
    if (mode) other->set("TOVIK_SNAPSHOT_MODE", *mode);
    return other;
  }

  // Snapshots reach blob storage alone.
  testing::Azurite azurite{testing::Azurite::Storage::Memory, testing::Azurite::Services::Blob};
};

// GTEST_SKIP returns from the test, so this has to come before the home that starts the emulator.
#define SKIP_WITHOUT_AZURITE() \
  if (!testing::Azurite::available()) GTEST_SKIP() << "azurite not installed (scripts/setup)"

}  // namespace tovik::snapshot
