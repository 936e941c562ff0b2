/*
 * Carries each board write through the same steps: read the id, stop with a preview when _blocked
 * gives a reason, get the credential, ask the board whether the change is already there, and send
 * it only if not. Requests go through the replaceable http member, by default _default_http, which
 * turns a refused or unreadable answer into a DevopsWriteError. Since the preview comes before the
 * credential, it needs no token, while a bad id throws in every mode. The methods are const and
 * keep nothing between calls: URLs and tokens are worked out anew from the board target or the
 * environment.
 */
#include "tovik/writeback/devops_writer.h"

#include <cctype>
#include <chrono>

#include "tovik/util/base64.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/hash.h"
#include "tovik/util/json.h"
#include "tovik/util/text.h"

namespace tovik::writeback {
namespace {

constexpr const char* _API_VER = "api-version=7.1";
constexpr const char* _COMMENTS_API_VER = "api-version=7.1-preview.3";
// Both writes that send a JSON Patch array pass this type themselves, because _default_http would
// otherwise label the body application/json.
constexpr const char* _JSON_PATCH = "application/json-patch+json";

namespace fs = std::filesystem;

// Counted in code points of the title before its quotes are doubled; it limits the duplicate query
// only, not the title that is sent.
constexpr std::size_t kMaxQueryTitle = 255;
// Bounds the search for the marker, so a board that keeps returning a continuation token cannot
// hold add_comment in its loop.
constexpr int kMaxCommentPages = 1000;
constexpr std::size_t kErrorExcerpt = 300;

const char* kTokenMissing = "DevOps PAT not set (AZURE_DEVOPS_PAT or AZURE_DEVOPS_PAT_<PROJECT>).";

// The result already has a query part, so add_comment can append "&continuationToken=..." to it
// directly.
std::string comments_url(const std::string& prefix, long long number) {
  return prefix + "/_apis/wit/workItems/" + std::to_string(number) + "/comments?" + _COMMENTS_API_VER;
}

std::string work_item_url(const std::string& prefix, long long number) {
  return prefix + "/_apis/wit/workitems/" + std::to_string(number) + "?" + _API_VER;
}

// Without a '?', find gives npos and substr returns the whole URL. Used for error messages, which
// thus leave out continuation tokens.
std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }

void redact(std::string& text, const std::string& secret) {
  // An empty secret is found at every position, so the loop below would insert "***" for ever.
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
  }
}

// What the board said about a refused request, short and without the token: raw, or base64 as
// the basic-authentication pair or alone, with or without padding.
std::string error_excerpt(const std::string& body, const BasicAuth& auth) {
  // The raw body is the fallback for an answer that is not JSON or has no "message" string, such
  // as an HTML error page.
  std::string text = body;
  try {
    const Json parsed = Json::parse(body);
    if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
      text = parsed["message"].get<std::string>();
    }
  } catch (const Json::exception&) {
  }
  if (!auth.password.empty()) {
    // The padded form must go first. For an empty user and the password "abc" the pair encodes to
    // "OmFiYw=="; replacing "OmFiYw" first would leave "***==", and the padded search would then
    // find nothing.
    for (const std::string& encoded :
         {util::base64::encode(auth.user + ":" + auth.password), util::base64::encode(auth.password)}) {
      redact(text, encoded);
      redact(text, encoded.substr(0, encoded.find_last_not_of('=') + 1));
    }
    redact(text, auth.password);
  }
  text = util::text::decode_replace(text);
  // The cut comes after the redaction: a token split by the limit would no longer match as a
  // whole, and its first part would stay in the message.
  const std::string_view cut = util::text::truncate_cp(text, kErrorExcerpt);
  return std::string(cut) + (cut.size() < text.size() ? "…" : "");
}

// Single quotes doubled, the escape of a WIQL string literal.
std::string wiql_literal(std::string_view text) {
  // "Bob's" becomes "Bob''s". Without this the quote would end the literal early and the rest of
  // the title would be read as query text.
  std::string out;
  for (const char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

// Guards both a non-object answer and a missing key, since operator[] on a const Json requires the
// key to exist. Callers therefore report a null id or rev instead of failing after a write that
// went through.
Json value_or_null(const Json& answer, const char* key) {
  return answer.is_object() && answer.contains(key) ? answer[key] : Json(nullptr);
}

}  // namespace

// The shared variable wins over the project's. With TOVIK_PROJECT "my-app" the second name tried
// is AZURE_DEVOPS_PAT_MY_APP. That value is returned without a test for empty, so callers check
// for it.
std::optional<std::string> resolve_pat() {
  if (const auto pat = util::env::get("AZURE_DEVOPS_PAT"); pat && !pat->empty()) return pat;
  const std::string project = util::env::get("TOVIK_PROJECT").value_or("");
  if (project.empty()) return std::nullopt;
  std::string name = "AZURE_DEVOPS_PAT_";
  for (const char c : project) name.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return util::env::get(name);
}

std::string marker(std::string_view source) { return "[tovik:" + std::string(source) + "]"; }

long long detail::_wi_num(std::string_view wi_id) {
  std::string text(util::text::strip(wi_id));
  // Upper-casing first lets one prefix test accept "wi-", "Wi-" and "WI-". The cast to unsigned
  // char is needed because toupper is undefined for negative values.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (text.rfind("WI-", 0) == 0) text.erase(0, 3);
  const auto number = util::text::parse_int(text);
  // The message shows the text after stripping, upper-casing and removal of the prefix: "wi-abc"
  // is reported as ABC.
  if (!number) throw WorkItemIdError("invalid literal for int() with base 10: " + util::text::py_repr(text));
  return *number;
}

Json detail::_default_http(const HttpCall& call) {
  util::http::Request request;
  request.method = call.method;
  request.url = call.url;
  request.timeout = std::chrono::seconds(30);
  request.headers.emplace_back(
      "Authorization", "Basic " + util::base64::encode(call.auth.user + ":" + call.auth.password));
  request.headers.emplace_back("Accept", "application/json");
  bool has_content_type = false;
  for (const auto& [name, value] : call.headers) {
    // Header names are case-insensitive, so the name is lowered before the comparison. A content
    // type given by the caller suppresses the default below; otherwise a patch would go out with
    // two.
    has_content_type = has_content_type || util::text::py_lower(name) == "content-type";
    request.headers.emplace_back(name, value);
  }
  if (call.json_body) {
    if (!has_content_type) request.headers.emplace_back("Content-Type", "application/json");
    request.body = call.json_body->dump();
  }
  util::http::Response response;
  try {
    response = util::http::send(request);
  } catch (const util::http::HttpError& error) {
    throw DevopsWriteError(error.what());
  }
  // Tested before the body is parsed, so a refusal with a body that is not JSON still reports its
  // status and reason.
  if (response.status >= 400) {
    throw DevopsWriteError("DevOps answered " + std::to_string(response.status) + " " + response.reason + " to " +
                           call.method + " " + without_query(call.url) + ": " +
                           error_excerpt(response.body, call.auth));
  }
  // An empty object lets callers look up members with value_or_null as in any other answer.
  if (util::text::strip(response.body).empty()) return Json::object();
  try {
    return Json::parse(response.body);
  } catch (const Json::exception&) {
    throw DevopsWriteError("DevOps answered " + call.method + " " + without_query(call.url) +
                           " with a body that is not JSON");
  }
}

BasicAuth DevopsWriter::_auth_pair() const {
  // An explicit credential is returned as it is, before the board or the environment is looked at.
  if (auth) return *auth;
  if (board) {
    // A project's board takes its own token, never another project's or a shared one.
    const auto pat = util::env::get(board->pat_env);
    if (!pat || pat->empty()) throw DevopsWriteError("DevOps PAT not set (" + board->pat_env + ").");
    return BasicAuth{.user = "", .password = *pat};
  }
  const auto pat = resolve_pat();
  // Covers both an unset token and the empty project variable that resolve_pat can pass on.
  if (!pat || pat->empty()) throw DevopsWriteError(kTokenMissing);
  return BasicAuth{.user = "", .password = *pat};
}

std::string DevopsWriter::_org() const {
  // Trailing slashes are dropped because the callers add their own: "org//" becomes "org", and the
  // prefix "org/project" rather than "org///project".
  std::string org = board ? board->org : util::env::get("TOVIK_DEVOPS_ORG").value_or("");
  while (!org.empty() && org.back() == '/') org.pop_back();
  return org;
}

std::string DevopsWriter::_prefix() const {
  // Joined into the path without encoding, so the value must already be percent-encoded, as the
  // "%20" in DEFAULT_DEVOPS_PROJECT is.
  const std::string project =
      board ? board->project : util::env::get("TOVIK_DEVOPS_PROJECT").value_or(DEFAULT_DEVOPS_PROJECT);
  return _org() + "/" + project;
}

std::optional<std::string> DevopsWriter::_blocked(bool confirm) const {
  // The mode is tested before the confirmation, so confirm=true does not override "off" or
  // "staged".
  if (mode == "off") return "devops_write is 'off' — board writes are disabled.";
  if (mode == "staged") return "devops_write is 'staged' — preview only, no write performed.";
  if (!confirm) return "confirm=False — explicit confirmation required before writing.";
  return std::nullopt;
}

Json DevopsWriter::_preview(const std::string& action, const Json& detail, const std::string& reason) const {
  Json record = {{"applied", false}, {"action", action}, {"reason", reason}, {"source", source}, {"detail", detail}};
  if (mode != "staged" || !pending_dir) return record;
  // The digest covers action, source and detail but not the reason, with keys sorted so that their
  // order does not matter. Staging the same request again therefore gives the same file name,
  // while a changed text gives a new one.
  const Json key = {{"a", action}, {"s", source}, {"d", detail}};
  const std::string digest = util::hash::sha1_hex(util::json::dumps(key, {.sort_keys = true})).substr(0, 10);
  // Needs a numeric "wi_id" or "parent_id" in the detail; each caller supplies one of them. A
  // comment on 42 is named "add_comment-42-" plus ten hex digits.
  const Json& id = detail.contains("wi_id") ? detail["wi_id"] : detail["parent_id"];
  const std::string name = action + "-" + std::to_string(id.get<long long>()) + "-" + digest;
  fs::create_directories(*pending_dir);
  util::fs::atomic_write(*pending_dir / (name + ".json"),
                         util::json::dumps(record, {.indent = 2, .sort_keys = true}));
  // Added after the file is written, so the returned record names the file but the file itself
  // does not hold this member.
  record["staged_as"] = name;
  return record;
}

Json DevopsWriter::add_comment(std::string_view wi_id, const std::string& text, bool confirm) const {
  const long long number = detail::_wi_num(wi_id);
  // The marker is part of the body in previews and real writes alike, since the search below
  // recognises an earlier comment by it.
  const std::string body = text + "\n\n" + marker(source);
  if (const auto reason = _blocked(confirm)) return _preview("add_comment", {{"wi_id", number}, {"text", body}}, *reason);
  const BasicAuth auth = _auth_pair();
  // Every page of comments: the marker may sit on any of them.
  const std::string url = comments_url(_prefix(), number);
  std::string page_url = url;
  for (int page = 0; page < kMaxCommentPages; ++page) {
    const Json answer = http(HttpCall{.method = "GET", .url = page_url, .auth = auth});
    if (answer.is_object() && answer.contains("comments") && answer["comments"].is_array()) {
      for (const Json& comment : answer["comments"]) {
        // Only the marker is compared, not the text: once a comment from this source is on the
        // item, a different text from the same source also counts as a duplicate.
        if (comment.is_object() && comment.contains("text") && comment["text"].is_string() &&
            comment["text"].get<std::string>().find(marker(source)) != std::string::npos) {
          return Json{{"applied", false},
                      {"action", "add_comment"},
                      {"wi_id", number},
                      {"reason", "duplicate — a comment with this provenance marker exists."},
                      {"deduped", true}};
        }
      }
    }
    // A missing, null, non-string or empty token marks the last page.
    const Json token = value_or_null(answer, "continuationToken");
    if (!token.is_string() || token.get<std::string>().empty()) break;
    // Built from the first URL each time, so tokens do not pile up. The token is encoded because a
    // '&' or '+' in it would change the query.
    page_url = url + "&continuationToken=" + util::http::percent_encode(token.get<std::string>());
  }
  // Uses the URL without a continuation token. The default http throws on refusal, so the
  // "applied" record below is reached only after an accepted request.
  const Json answer = http(HttpCall{.method = "POST", .url = url, .auth = auth, .json_body = Json{{"text", body}}});
  return Json{{"applied", true},
              {"action", "add_comment"},
              {"wi_id", number},
              {"comment_id", value_or_null(answer, "id")},
              {"source", source}};
}

Json DevopsWriter::update_state(std::string_view wi_id, const std::string& new_state, bool confirm) const {
  const long long number = detail::_wi_num(wi_id);
  if (const auto reason = _blocked(confirm)) {
    return _preview("update_state", {{"wi_id", number}, {"new_state", new_state}}, *reason);
  }
  const BasicAuth auth = _auth_pair();
  const std::string url = work_item_url(_prefix(), number);
  const Json item = http(HttpCall{.method = "GET", .url = url, .auth = auth});
  const Json fields = value_or_null(item, "fields");
  // An exact, case-sensitive comparison. If the answer has no state field, the patch is sent.
  if (fields.is_object() && fields.contains("System.State") && fields["System.State"] == new_state) {
    return Json{{"applied", false},
                {"action", "update_state"},
                {"wi_id", number},
                {"reason", "already in state '" + new_state + "'."},
                {"deduped", true}};
  }
  // JSON Patch expects an array even for one operation, and its "add" replaces the value of a
  // member that already exists.
  const Json patch = Json::array({{{"op", "add"}, {"path", "/fields/System.State"}, {"value", new_state}}});
  const Json answer = http(HttpCall{
      .method = "PATCH", .url = url, .auth = auth, .headers = {{"Content-Type", _JSON_PATCH}}, .json_body = patch});
  return Json{{"applied", true},
              {"action", "update_state"},
              {"wi_id", number},
              {"new_state", new_state},
              {"rev", value_or_null(answer, "rev")},
              {"source", source}};
}

Json DevopsWriter::create_task(std::string_view parent_id, const std::string& title, const std::string& description,
                               bool confirm) const {
  const long long parent = detail::_wi_num(parent_id);
  // Stripping matters for an empty description: "\n\n[tovik:x]" becomes just "[tovik:x]".
  const std::string full_description =
      std::string(util::text::strip(description + "\n\n" + marker(source)));
  if (const auto reason = _blocked(confirm)) {
    return _preview("create_task", {{"parent_id", parent}, {"title", title}, {"description", full_description}},
                    *reason);
  }
  const BasicAuth auth = _auth_pair();
  // The title is compared as a quoted literal, quotes doubled: removing characters instead
  // would never match a title that holds them, and every re-run would add another Task.
  const std::string query_title = wiql_literal(util::text::truncate_cp(title, kMaxQueryTitle));
  // Follows the links from the parent down to its children (Hierarchy-Forward). MustContain
  // returns only links whose target has the title, so a non-empty relation list means such a child
  // exists.
  const std::string query = "SELECT [System.Id] FROM WorkItemLinks WHERE [Source].[System.Id] = " +
                            std::to_string(parent) +
                            " AND [System.Links.LinkType] = 'System.LinkTypes.Hierarchy-Forward' AND "
                            "[Target].[System.Title] = '" +
                            query_title + "' MODE (MustContain)";
  const Json found = http(HttpCall{.method = "POST",
                                   .url = _prefix() + "/_apis/wit/wiql?" + _API_VER,
                                   .auth = auth,
                                   .json_body = Json{{"query", query}}});
  const Json relations = value_or_null(found, "workItemRelations");
  if (relations.is_array() && !relations.empty()) {
    return Json{{"applied", false},
                {"action", "create_task"},
                {"parent_id", parent},
                {"reason", "duplicate — parent already has a Task titled '" + title + "'."},
                {"deduped", true}};
  }
  // The new item points up to its parent, hence Hierarchy-Reverse, and "/relations/-" appends to
  // the relation list. Sending fields and link in one request avoids a Task without its parent,
  // which the query above would not find on a re-run.
  const Json patch = Json::array(
      {{{"op", "add"}, {"path", "/fields/System.Title"}, {"value", title}},
       {{"op", "add"}, {"path", "/fields/System.Description"}, {"value", full_description}},
       {{"op", "add"},
        {"path", "/relations/-"},
        {"value",
         {{"rel", "System.LinkTypes.Hierarchy-Reverse"},
          {"url", _org() + "/_apis/wit/workItems/" + std::to_string(parent)}}}}});
  const Json answer = http(HttpCall{.method = "POST",
                                    .url = _prefix() + "/_apis/wit/workitems/$Task?" + _API_VER,
                                    .auth = auth,
                                    .headers = {{"Content-Type", _JSON_PATCH}},
                                    .json_body = patch});
  return Json{{"applied", true},    {"action", "create_task"}, {"parent_id", parent},
              {"task_id", value_or_null(answer, "id")}, {"title", title},         {"source", source}};
}

}  // namespace tovik::writeback
