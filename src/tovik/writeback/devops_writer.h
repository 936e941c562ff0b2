#pragma once
// Writes a small set of changes back to an Azure DevOps board: a comment, a
// state change, a child Task. Nothing reaches the board unless the mode is
// "direct" and the caller confirms; otherwise the result is a preview (filed
// in the pending folder in mode "staged"). Comments and Tasks carry the
// provenance marker "[tovik:<source>]", and every write first looks on the
// board for the change it would make, so a re-run writes nothing twice.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tovik/util/http.h"

namespace tovik::writeback {

using Json = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_DEVOPS_PROJECT = "Tarvello%20QX";

// A board request that failed, or a write without a token. The message never
// holds the token.
class DevopsWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A work-item id that is not a number.
class WorkItemIdError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct BasicAuth {
  std::string user;
  std::string password;
};

// One board request: the parsed JSON answer, or an empty object for an empty body.
struct HttpCall {
  std::string method;
  std::string url;
  BasicAuth auth;
  util::http::Headers headers{};
  std::optional<Json> json_body{};
};
using HttpFn = std::function<Json(const HttpCall&)>;

// AZURE_DEVOPS_PAT when not empty, else AZURE_DEVOPS_PAT_<TOVIK_PROJECT upper-cased, '-' as '_'>.
std::optional<std::string> resolve_pat();

// "[tovik:<source>]"
std::string marker(std::string_view source);

namespace detail {

// 402379 from "402379", " wi-402379 " or "WI-402379"; throws WorkItemIdError otherwise.
long long _wi_num(std::string_view wi_id);
// Sends the request (30 s time-out, credentials only over https or to loopback);
// a status of 400 or more, no answer or a body that is not JSON throws DevopsWriteError.
Json _default_http(const HttpCall& call);

}  // namespace detail

// One project's board: its organisation URL, its DevOps project (as the URL path needs it) and
// the variable that holds that project's own token.
struct BoardTarget {
  std::string org;
  std::string project;
  std::string pat_env;
};

struct DevopsWriter {
  std::string mode = "off";  // "off", "staged" or "direct"
  std::string source = "tovik";
  std::optional<std::filesystem::path> pending_dir{};
  HttpFn http = detail::_default_http;
  std::optional<BasicAuth> auth{};  // used instead of the environment's token when set
  // The board written to; unset: TOVIK_DEVOPS_ORG and TOVIK_DEVOPS_PROJECT with resolve_pat().
  std::optional<BoardTarget> board{};

  Json add_comment(std::string_view wi_id, const std::string& text, bool confirm = false) const;
  Json update_state(std::string_view wi_id, const std::string& new_state, bool confirm = false) const;
  Json create_task(std::string_view parent_id, const std::string& title, const std::string& description = "",
                   bool confirm = false) const;

 private:
  // The credential: auth, else an empty user and the token (the board's own variable when a
  // board is set); throws DevopsWriteError without a token.
  BasicAuth _auth_pair() const;
  // The organisation URL without trailing "/", and "<org>/<project>", the prefix of every request.
  std::string _org() const;
  std::string _prefix() const;
  // Why a write may not proceed, or nullopt.
  std::optional<std::string> _blocked(bool confirm) const;
  // The preview record; in mode "staged" with a pending folder also filed there.
  Json _preview(const std::string& action, const Json& detail, const std::string& reason) const;
};

}  // namespace tovik::writeback
