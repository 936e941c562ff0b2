/*
 * Checks and carries out two kinds of write: a document whose text comes with the call, and a
 * local folder read by a child process. ingest_document refuses bad input first, then opens the
 * session write, runs the axis' pipeline in this process and backs up the zone. ingest_path
 * resolves the folder, compares it with the allowed roots, opens it beneath one of them without
 * following links and hands its identity to the child, whose exit code and last output lines form
 * the reply. The order matters in both: the refusals come before the write or the child starts,
 * and the path helpers compare whole components, so they need resolved paths.
 */
#include "tovik/server/ingest_tools.h"

#include "tovik/server/maintenance_tools.h"

#include <algorithm>
#include <system_error>

#include "tovik/config/child_credentials.h"
#include "tovik/config/paths.h"
#include "tovik/ingestion/code_pins.h"
#include "tovik/server/axes.h"
#include "tovik/server/grant_checks.h"
#include "tovik/sources/confinement.h"
#include "tovik/util/env.h"
#include "tovik/util/folder_identity.h"
#include "tovik/util/fs.h"
#include "tovik/util/hash.h"
#include "tovik/util/process.h"
#include "tovik/util/test_pause.h"
#include "tovik/util/text.h"

namespace tovik::server {
namespace {

namespace fs = std::filesystem;
using mcp::Json;

Json error(std::string message) { return Json{{"error", std::move(message)}}; }

bool is_ingest_path_axis(std::string_view axis) {
  return std::any_of(INGEST_PATH_AXES.begin(), INGEST_PATH_AXES.end(),
                     [axis](const config::Axis& known) { return known.name == axis; });
}

std::string size_message(std::size_t chars, int cap, std::string_view axis) {
  std::string message = "text is " + std::to_string(chars) + " chars, over the " + std::to_string(cap) +
                        "-char limit for ingest_document: streaming a large document through the model is slow and "
                        "expensive. ";
  // Names only routes this installation has; the words in angle brackets stand as written.
  message += is_ingest_path_axis(axis)
                 ? "Use ingest_path(path=<local folder>) instead (server-side, no content passes through the model), "
                   "or `tovik-ingest <axis> --path <folder>`."
                 : "Use `tovik-ingest`, link_code/sync_source or the scheduled sync (tovik-scheduler) for this axis.";
  message += " A server operator can raise TOVIK_INGEST_DOCUMENT_MAX_CHARS (0 disables the cap).";
  return message;
}

}  // namespace

// The size counts bytes, and the ranges are spelled out in ASCII, so the result depends on no
// locale and the bytes of a multi-byte UTF-8 character such as "é" are refused.
bool is_caller_doc_id(std::string_view doc_id) {
  if (doc_id.empty() || doc_id.size() > 256) return false;
  return std::all_of(doc_id.begin(), doc_id.end(), [](char c) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    return alnum || c == '.' || c == '_' || c == '/' || c == '\'' || c == '-';
  });
}

// The same text gives the same id, so sending it again replaces the stored document instead of
// adding a second one. The hash covers the text unstripped: one more trailing space makes another
// id. The 16 characters also pass is_caller_doc_id.
std::string generated_doc_id(std::string_view text) { return "doc-" + util::hash::sha256_hex(text).substr(0, 12); }

// Access, axis and zone grant are checked before the text is looked at, and each early return or
// refusal up to the ingest leaves the store as it was. After the ingest the document stays stored,
// even when the backup makes the call fail.
Json ingest_document(ServerState& state, const mcp::RequestContext& context, const std::string& text,
                     const std::string& axis, const std::optional<std::string>& doc_id,
                     const std::optional<std::string>& title, const std::optional<Json>& metadata,
                     const std::function<bool()>& backup) {
  if (!state.require_admin(context)) throw mcp::ToolRefusal(error("ingest_document requires write access (admin scope)."));
  if (!is_tool_axis(axis)) {
    return error(unknown_axis_message(axis));
  }
  require_zone_grant(state, context, axis);
  // Stripping serves this test alone; the text is hashed and stored with its outer white space.
  if (util::text::strip(text).empty()) return error("empty text \u2014 nothing to ingest");
  if (axis == "code" && metadata) {
    if (const std::string key = ingestion::former_origin_member(*metadata); !key.empty()) {
      return error("metadata member " + util::text::py_repr(key) + " is reserved (code documents of earlier versions "
                   "recorded the folder they were read from in it) and never shown; nothing was stored");
    }
  }
  // An empty doc_id counts as none given, so it gets a generated id rather than the error for an
  // invalid one.
  const bool has_id = doc_id && !doc_id->empty();
  if (has_id && !is_caller_doc_id(*doc_id)) {
    return error("invalid doc_id " + util::text::py_repr(*doc_id) + ": must match [A-Za-z0-9._/'-]{1,256}");
  }
  const Scope scope = state.require_loaded(context);
  const int cap = scope.settings->ingest_document_max_chars;
  const std::size_t chars = util::text::cp_length(text);
  // The limit is counted in code points, not bytes, and a text of exactly the limit passes. With a
  // cap of 20000, 20000 characters are stored and 20001 refused; a cap of 0 skips the comparison.
  if (cap != 0 && chars > static_cast<std::size_t>(cap)) {
    return Json{{"error", size_message(chars, cap, axis)}, {"chars", chars}, {"limit", cap}};
  }
  if (const auto refusal = state.removal_refusal(scope)) return error(*refusal);
  // Begun after the checks above, so a call they refuse waits for no other writer. The object is
  // not used again but has to live until the return, so that the write spans both the ingest and
  // the backup. Beginning it can itself refuse the call, for example when the project was dropped
  // meanwhile.
  const auto write = begin_session_write(state, scope, {axis});
  const std::string id = has_id ? *doc_id : generated_doc_id(text);
  // Metadata that is not an object is replaced by an empty one, not stored.
  Json stored = metadata && metadata->is_object() ? *metadata : Json::object();
  // A title in the metadata wins over the argument: {"title": "A"} with title "B" stores "A". The
  // source below follows the same rule, its default filling a gap only.
  if (title && !title->empty() && !stored.contains("title")) stored["title"] = *title;
  if (!stored.contains("source")) stored["source"] = "mcp:ingest_document";

  // The ingest replaces the document's earlier chunks in the write of its new ones, so a reader
  // never finds it missing and a failed embed leaves the earlier version answering.
  scope.system->pipeline(axis)->ingest(std::vector<core::Document>{core::Document{id, text, std::move(stored)}});
  // Runs after the ingest so that the snapshot holds the new chunks. A supplied callback replaces
  // the session's own backup entirely.
  const bool snapshot = backup ? backup() : backup_session_zone(state, scope, axis);
  const Json result{{"ingested", id}, {"axis", axis}, {"active_project", scope.settings->project}, {"snapshot", snapshot}};
  // With snapshots enabled, a failed backup throws a refusal that carries the members of the
  // result, so the caller still learns the id. With snapshots disabled the call succeeds and
  // reports "snapshot" as false.
  require_backed_up(snapshot, "document " + util::text::py_repr(id) + " was stored", "remove it", result);
  return result;
}

std::optional<fs::path> resolve_user_path(std::string_view text) {
  // System calls end a path at its first NUL, so the text checked and the folder opened could
  // otherwise differ.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    // Failures arrive in two ways: weakly_canonical fills the error code, while the steps inside
    // it may throw. Both end as an empty result.
    std::error_code failure;
    fs::path resolved = fs::weakly_canonical(fs::absolute(fs::path(util::env::expand_user(text))), failure);
    if (failure) return std::nullopt;
    // "a/b/" names the folder "a/b".
    if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
    return resolved;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<fs::path> ingest_path_roots(const config::Settings& settings, std::string_view axis) {
  // The second entry goes through a pointer to member: the axis record names the settings field
  // that holds its source folder. The axis therefore has to be a known one, which ingest_path
  // checks beforehand.
  std::vector<std::string> written{config::staging_axis_dir(settings.project, axis).string(),
                                   (settings.*config::axis_named(axis).source_dir).string()};
  for (auto& root : sources::extra_ingest_roots(settings)) written.push_back(std::move(root));
  std::vector<fs::path> roots;
  for (const auto& root : written) {
    const auto resolved = resolve_user_path(root);
    // One root that cannot be resolved fails the whole call instead of being dropped from the list
    // unnoticed.
    if (!resolved) throw std::runtime_error("cannot resolve the ingest_path root " + util::text::py_repr(root));
    roots.push_back(*resolved);
  }
  return roots;
}

// A root contains the path when the comparison uses up all of the root's components. For root
// /data/specs, /data/specs/a matches but /data/specs2 does not, since "specs" and "specs2" differ
// as components. Nothing is resolved here: a ".." or a link left in the path would distort the
// answer, as would a trailing slash on a root, which adds an empty last component.
bool is_within(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
    return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
  });
}

// `folder` (resolved, within one of `roots`) opened beneath the first root it lies in, following no
// link from that root on: a link put on its path since it was resolved cannot lead the run out of
// the roots. Throws util::fs::FsError.
util::fs::OpenFolder open_beneath_root(const fs::path& folder, const std::vector<fs::path>& roots) {
  // This is_within takes the root first, the reverse of the function above.
  const auto root = std::find_if(roots.begin(), roots.end(),
                                 [&](const fs::path& one) { return util::fs::is_within(one, folder); });
  if (root == roots.end()) {
    throw util::fs::FsError("not within the roots", folder, std::make_error_code(std::errc::permission_denied));
  }
  // The root's descriptor has to stay open until the folder is opened relative to it. For root
  // /data/specs the folder /data/specs/a/b is opened as "a/b", and the root itself as ".".
  const auto held = util::fs::OpenFolder::open_without_links(*root);
  return util::fs::OpenFolder::beneath(held.fd(), folder.lexically_relative(*root).native());
}

std::string log_tail(std::string_view out, std::string_view err) {
  // The line break keeps an unfinished last line of standard output from merging with the first
  // line of standard error. The views collected below point into this string, so it has to outlive
  // them.
  const std::string joined = util::text::decode_replace(out) + "\n" + util::text::decode_replace(err);
  std::vector<std::string_view> lines;
  for (const auto line : util::text::splitlines(joined)) {
    if (!util::text::strip(line).empty()) lines.push_back(line);
  }
  // With 20 lines and a limit of 12, the first kept index is 8. The comparison guards the unsigned
  // subtraction, which would wrap for shorter output.
  const std::size_t first = lines.size() > INGEST_PATH_TAIL_LINES ? lines.size() - INGEST_PATH_TAIL_LINES : 0;
  const std::string tail = util::text::join(std::vector<std::string_view>(lines.begin() + first, lines.end()), "\n");
  // Cut by code points so that no multi-byte character is split. The end is kept: of 2000
  // characters the first 500 go, which can leave the first line shown without its beginning.
  const std::u32string points = util::text::to_code_points(tail);
  if (points.size() <= INGEST_PATH_TAIL_CHARS) return tail;
  return util::text::from_code_points(std::u32string_view(points).substr(points.size() - INGEST_PATH_TAIL_CHARS));
}

// Refusals, a timeout and a server stop come back as "error" replies, whereas a child that ran and
// failed gives "ok": false with its exit code, its reason being in the log tail.
Json ingest_path(ServerState& state, const mcp::RequestContext& context, const std::string& path,
                 const std::string& axis, bool full, const IngestPathOptions& options) {
  if (!state.require_admin(context)) throw mcp::ToolRefusal(error("ingest_path requires write access (admin scope)."));
  // Either condition alone refuses the call: a caller with a grant is turned away on a local
  // server too.
  if (state.current_grant(context) || !state.local_transport()) {
    std::string message =
        "ingest_path is available on local servers only (stdio or loopback HTTP); run `tovik-ingest` on the machine "
        "that holds the files.";
    // On a loopback server the sentence above would not say why.
    if (state.local_transport()) {
      message += " This server is local, but your call carries a grant of the grant table (TOVIK_AUTHZ_ENABLED), "
                 "and a granted caller never reaches the server's own disk, an admin grant included.";
    }
    return error(std::move(message));
  }
  if (!is_ingest_path_axis(axis)) {
    return error("unknown axis " + util::text::py_repr(axis) + "; use " +
                 util::text::join(config::names_of(INGEST_PATH_AXES), "|"));
  }
  const Scope scope = state.require_loaded(context);
  const auto folder = resolve_user_path(path);
  if (!folder) return error("invalid path " + util::text::py_repr(path));
  std::error_code ignored;
  // The error code overload does not throw, so a folder that cannot be examined is also reported
  // as not a directory.
  if (!fs::is_directory(*folder, ignored)) return error("not a directory: " + folder->string());
  const auto roots = ingest_path_roots(*scope.settings, axis);
  // The resolved folder is compared, so a link inside a root that points elsewhere is judged by
  // its target.
  if (!is_within(*folder, roots)) {
    Json listed = Json::array();
    for (const auto& root : roots) listed.push_back(root.string());
    return Json{{"error", folder->string() + " is outside the folders ingest_path may read."},
                {"allowed_roots", std::move(listed)},
                {"hint", "Move/convert the files into one of them, or add the folder to TOVIK_INGEST_PATH_ROOTS."}};
  }
  // The run reads the folder opened and checked here or none: a link exchanged onto its path from
  // now on leads the run nowhere else.
  std::optional<util::fs::OpenFolder> opened;
  try {
    opened.emplace(open_beneath_root(*folder, roots));
  } catch (const util::fs::FsError& failure) {
    return error(folder->string() + " changed while ingest_path checked it and cannot be opened beneath its allowed "
                 "root without following a link (" + failure.code().message() + "); nothing was ingested.");
  }
  // Taken from the open descriptor rather than the path, so it describes the folder just checked
  // even if the path now leads elsewhere.
  const auto identity = util::fs::folder_identity_of(opened->fd());
  if (!identity) return error("cannot examine " + folder->string() + "; nothing was ingested.");
  const fs::path program =
      options.program ? *options.program : util::process::self_executable().parent_path() / "tovik-ingest";
  // Project, environment and persist directory are passed explicitly, so the child works on this
  // session's store rather than on defaults of its own.
  std::vector<std::string> argv{program.string(), axis,
                                "--path",         folder->string(),
                                "--project",      scope.settings->project,
                                "--env",          scope.settings->environment,
                                "--persist-dir",  scope.settings->persist_dir.string()};
  if (full) argv.emplace_back("--full");
  // A writer: it publishes the store's snapshots, and its graph step extracts with a model where
  // the settings name one. It reads no board: no DevOps token.
  config::ChildCredentials needs = config::writer_credentials();
  // Both conditions are needed: a model named while the graph is disabled gives the child no model
  // tokens.
  needs.model_tokens = scope.settings->graph_enabled && !scope.settings->graph_agentic_model.empty();
  auto env = config::child_environment(needs);
  env.emplace_back(std::string(config::INGEST_SOURCE_IDENTITY_ENV), identity->text());
  // The test seam of reads (util/test_pause.h): "." holds the tool once it checked its folder,
  // before its run opens it.
  util::pause_at("TOVIK_TEST_READ_PAUSE", ".");
  // A stop of the server ends the ingest rather than waiting for it.
  const auto running = state.tool_children().running();
  // Blocks until the child ends, the timeout passes or the server's stop cancels it.
  const auto run = util::process::run(
      argv, util::process::RunOptions{.env = std::move(env),
                                      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout),
                                      .cancelled = state.tool_children().cancel_check(),
                                      .keep_tail_bytes = INGEST_PATH_KEPT_OUTPUT_BYTES});
  // The outcomes are tested before the status is read, so an exit code is reported only for a
  // child that started and was neither cancelled nor timed out. A failed launch throws instead of
  // returning an error reply.
  if (run.launch_failed) throw std::runtime_error(run.error);
  if (run.cancelled) {
    return Json{{"error", "ingest stopped: the server is shutting down"}, {"path", folder->string()}};
  }
  if (run.timed_out) {
    return Json{{"error", "ingest timed out after " + std::to_string(options.timeout.count()) + "s"},
                {"path", folder->string()}};
  }
  return Json{{"ok", run.status == 0},
              {"exit_code", run.status},
              {"axis", axis},
              {"path", folder->string()},
              {"active_project", scope.settings->project},
              {"log_tail", log_tail(run.out, run.err)}};
}

}  // namespace tovik::server
