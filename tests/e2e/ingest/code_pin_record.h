#pragma once
// A project's code pin as the store's registry (projects.json) holds it, read and changed in place
// the way a restore or an older version leaves it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/ingest/ingest_home.h"
#include "tovik/util/fs.h"

namespace tovik::testing::ingest_e2e {

// Changes the pin of `project`'s dev environment in the store's registry as `edit` says.
inline void edit_pin(const IngestHome& h, const std::string& project,
                     const std::function<void(nlohmann::json&)>& edit) {
  const stdfs::path file = h.store() / "projects.json";
  nlohmann::json registry = nlohmann::json::parse(tovik::util::fs::read_file(file));
  ASSERT_TRUE(registry["projects"][project]["code_pins"].contains("dev")) << registry.dump(2);
  edit(registry["projects"][project]["code_pins"]["dev"]);
  tovik::util::fs::atomic_write(file, registry.dump(2));
}

inline nlohmann::json pin_of(const IngestHome& h, const std::string& project, const std::string& env = "dev") {
  const nlohmann::json registry = nlohmann::json::parse(tovik::util::fs::read_file(h.store() / "projects.json"));
  return registry["projects"][project].value("code_pins", nlohmann::json::object()).value(env, nlohmann::json());
}

}  // namespace tovik::testing::ingest_e2e
