#pragma once
// The process environment as it was when this was made, and a way back to it: for tests, whose
// changes to it are the whole process's.

#include <map>
#include <string>

#include "tovik/util/env.h"

namespace tovik::testing {

class KeptEnvironment {
 public:
  KeptEnvironment() : kept_(now()) {}

  // Puts every variable back as it was kept (sets, changes and removes what differs); what it put
  // back, as " NAME set;" (set since it was kept), " NAME changed;" and " NAME unset;", or "".
  std::string put_back() const {
    std::string differed;
    const auto current = now();
    for (const auto& [name, value] : current) {
      const auto found = kept_.find(name);
      if (found == kept_.end()) {
        differed += " " + name + " set;";
        util::env::unset(name);
      } else if (found->second != value) {
        differed += " " + name + " changed;";
        util::env::set(name, found->second);
      }
    }
    for (const auto& [name, value] : kept_) {
      if (current.contains(name)) continue;
      differed += " " + name + " unset;";
      util::env::set(name, value);
    }
    return differed;
  }

 private:
  static std::map<std::string, std::string> now() {
    const auto pairs = util::env::snapshot();
    return {pairs.begin(), pairs.end()};
  }

  std::map<std::string, std::string> kept_;
};

}  // namespace tovik::testing
