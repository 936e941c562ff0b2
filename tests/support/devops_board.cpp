/*
 * Answers work-item requests over loopback HTTP from an in-memory map of items. The constructor
 * registers one handler per endpoint and then starts the server. Each handler records the request,
 * checks its authorization and only then takes the mutex to read or change items. That order
 * matters: record() takes the same non-recursive mutex, so calling it with the lock held would
 * deadlock. Tests seed and inspect the same state through the public methods, which lock too and
 * hand out copies.
 */
#include "support/devops_board.h"

#include <nlohmann/json.hpp>

#include <regex>

#include "tovik/util/base64.h"

namespace tovik::testing {
namespace {

using nlohmann::json;

// Returns void, so a handler can reply and leave in one statement with `return answer(...)`.
void answer(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

// The title literal of a child query, quotes undoubled.
std::string wiql_title(const std::string& query) {
  const std::string start = "[Target].[System.Title] = '";
  const auto from = query.find(start);
  if (from == std::string::npos) return "";
  std::string title;
  for (std::size_t i = from + start.size(); i < query.size(); ++i) {
    if (query[i] == '\'') {
      // A doubled quote stands for one quote inside the literal, so 'It''s done' yields It's done;
      // the extra ++i skips the second of the pair.
      if (i + 1 < query.size() && query[i + 1] == '\'') {
        title.push_back('\'');
        ++i;
        continue;
      }
      // A single quote ends the literal, so later conditions of the query do not get into the
      // title.
      break;
    }
    title.push_back(query[i]);
  }
  return title;
}

}  // namespace

// Basic auth encodes "user:password"; the user part is empty here and the token is the password,
// hence the leading colon.
DevopsBoard::DevopsBoard(std::string pat) : expected_authorization_("Basic " + util::base64::encode(":" + pat)) {
  auto& s = server_.server();
  // Serves two comments a page, with the index of the next comment as the continuation token: five
  // comments give tokens "2" and "4", and the third page has none. The pattern matches case, and
  // the comment routes spell workItems with a capital I, unlike the item routes. An unknown id
  // becomes a default item through operator[] and yields an empty page.
  s.Get(R"(/org/proj/_apis/wit/workItems/(\d+)/comments)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!authorised(req, res)) return;
    const std::lock_guard lock(mutex_);
    const auto& comments = items_[std::stoll(req.matches[1])].comments;
    const std::size_t from = req.has_param("continuationToken") ? std::stoul(req.get_param_value("continuationToken")) : 0;
    json page = json::array();
    for (std::size_t i = from; i < comments.size() && i < from + 2; ++i) page.push_back({{"id", i + 1}, {"text", comments[i]}});
    json body = {{"totalCount", comments.size()}, {"comments", page}};
    if (from + 2 < comments.size()) body["continuationToken"] = std::to_string(from + 2);
    answer(res, 200, body);
  });
  s.Post(R"(/org/proj/_apis/wit/workItems/(\d+)/comments)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!authorised(req, res)) return;
    const std::lock_guard lock(mutex_);
    auto& comments = items_[std::stoll(req.matches[1])].comments;
    comments.push_back(json::parse(req.body).at("text").get<std::string>());
    answer(res, 200, {{"id", comments.size()}});
  });
  s.Get(R"(/org/proj/_apis/wit/workitems/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!authorised(req, res)) return;
    const std::lock_guard lock(mutex_);
    // Looks up with find, not operator[], so reading an unknown id answers 404 and does not create
    // the item.
    const auto it = items_.find(std::stoll(req.matches[1]));
    if (it == items_.end()) return answer(res, 404, {{"message", "TF401232: Work item does not exist."}});
    answer(res, 200, {{"id", it->first}, {"rev", it->second.rev}, {"fields", {{"System.State", it->second.state}}}});
  });
  s.Patch(R"(/org/proj/_apis/wit/workitems/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!authorised(req, res)) return;
    const std::lock_guard lock(mutex_);
    auto& item = items_[std::stoll(req.matches[1])];
    // Only the first patch operation is read, and its value is taken as the new state whatever its
    // path says.
    const std::string state = json::parse(req.body).at(0).at("value").get<std::string>();
    if (!states_.count(state)) {
      return answer(res, 400, {{"message", "The field 'State' contains the value '" + state + "' that is not supported."}});
    }
    item.state = state;
    // The revision is raised before it is sent, so a new item at 1 answers 2; a refused state
    // returned earlier and left both state and revision as they were.
    answer(res, 200, {{"id", std::stoll(req.matches[1])}, {"rev", ++item.rev}});
  });
  s.Post(R"(/org/proj/_apis/wit/wiql)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!authorised(req, res)) return;
    const std::string query = json::parse(req.body).at("query").get<std::string>();
    // Takes the parent id out of the query text; being static, the pattern is compiled once.
    static const std::regex parent_of(R"(\[Source\]\.\[System\.Id\] = (\d+))");
    std::smatch parent;
    std::regex_search(query, parent, parent_of);
    const std::lock_guard lock(mutex_);
    json relations = json::array();
    for (const auto& [id, title] : items_[std::stoll(parent[1])].children) {
      if (title == wiql_title(query)) relations.push_back({{"target", {{"id", id}}}});
    }
    answer(res, 200, {{"workItemRelations", relations}});
  });
  s.Post(R"(/org/proj/_apis/wit/workitems/\$Task)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!authorised(req, res)) return;
    const json patch = json::parse(req.body);
    // Operations are read by position: the title is the value of the first, the parent link that
    // of the third. The parent id is what follows the last slash of the link's url, so ".../7"
    // gives 7.
    const std::string title = patch.at(0).at("value").get<std::string>();
    const std::string parent_url = patch.at(2).at("value").at("url").get<std::string>();
    const long long parent = std::stoll(parent_url.substr(parent_url.rfind('/') + 1));
    const std::lock_guard lock(mutex_);
    // Raised before use, so the first created task gets 9001.
    const long long id = ++next_id_;
    items_[parent].children.emplace_back(id, title);
    items_[id] = Item{};
    answer(res, 200, {{"id", id}});
  });
  // Started last, so no request can arrive before its route is registered.
  server_.start();
}

std::string DevopsBoard::org_url() const { return server_.url("/org"); }

void DevopsBoard::add_item(long long id, Item item) {
  const std::lock_guard lock(mutex_);
  items_[id] = std::move(item);
}

// An unknown id gives a default Item (state "New", revision 1), the same as an untouched new one.
DevopsBoard::Item DevopsBoard::item(long long id) const {
  const std::lock_guard lock(mutex_);
  const auto it = items_.find(id);
  return it == items_.end() ? Item{} : it->second;
}

std::vector<DevopsBoard::Request> DevopsBoard::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

// Replaces the whole set, so default states missing from `states` are refused from then on.
void DevopsBoard::allow_states(std::set<std::string> states) {
  const std::lock_guard lock(mutex_);
  states_ = std::move(states);
}

void DevopsBoard::record(const httplib::Request& request) {
  std::string query;
  // The params are a multimap sorted by name, so the query is rebuilt in name order with decoded
  // values, not as it was sent: "b=2&a=1" is kept as "a=1&b=2".
  for (const auto& [name, value] : request.params) query += (query.empty() ? "" : "&") + name + "=" + value;
  const std::lock_guard lock(mutex_);
  requests_.push_back(Request{request.method, request.path, query, request.get_header_value("Authorization"),
                              request.get_header_value("Content-Type"), request.body});
}

// Writes the 401 reply itself, so a handler must return at once on false. The body repeats the
// header received, which puts the caller's credential into the error text.
bool DevopsBoard::authorised(const httplib::Request& request, httplib::Response& response) const {
  if (request.get_header_value("Authorization") == expected_authorization_) return true;
  answer(response, 401, {{"message", "Unauthorized: echo " + request.get_header_value("Authorization")}});
  return false;
}

}  // namespace tovik::testing
