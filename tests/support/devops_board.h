#pragma once
// A loopback stand-in for the Azure DevOps work-item endpoints the board writer uses: work
// items with a state, comments served two to a page, WIQL child-title queries and Task
// creation. It checks the basic-auth token and records every request, so tests can assert
// methods, paths, headers and bodies exactly.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace tovik::testing {

class DevopsBoard {
 public:
  struct Request {
    std::string method;
    std::string path;   // below the server, e.g. "/org/proj/_apis/wit/workitems/7"
    std::string query;  // e.g. "api-version=7.1"
    std::string authorization;
    std::string content_type;
    std::string body;
  };
  struct Item {
    std::string state = "New";
    int rev = 1;
    std::vector<std::string> comments{};
    std::vector<std::pair<long long, std::string>> children{};  // (id, title)
  };

  explicit DevopsBoard(std::string pat);

  // "http://127.0.0.1:<port>/org": the value for TOVIK_DEVOPS_ORG; the project is "proj".
  std::string org_url() const;
  void add_item(long long id, Item item);
  Item item(long long id) const;
  std::vector<Request> requests() const;
  // States the board accepts; others answer 400.
  void allow_states(std::set<std::string> states);

 private:
  void record(const httplib::Request& request);
  bool authorised(const httplib::Request& request, httplib::Response& response) const;

  std::string expected_authorization_;
  mutable std::mutex mutex_;
  std::map<long long, Item> items_;
  std::set<std::string> states_{"New", "Active", "Committed", "Done"};
  std::vector<Request> requests_;
  long long next_id_ = 9000;
  LoopbackServer server_;
};

}  // namespace tovik::testing
