#pragma once

// The server's two write paths into the vector store: one document whose text the agent sends
// (`ingest_document`), and a folder on the server's own disk handed to the ingest command line
// of this installation as a child process (`ingest_path`).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/config/axes.h"
#include "tovik/config/settings.h"
#include "tovik/mcp/context.h"
#include "tovik/mcp/tool.h"
#include "tovik/server/state.h"

namespace tovik::server {

// The axes ingest_path accepts, in the order its error message names them: specs and bugs.
inline constexpr std::span<const config::Axis> INGEST_PATH_AXES{config::AXES.data(), 2};
inline constexpr int INGEST_PATH_TIMEOUT_S = 3600;
inline constexpr std::size_t INGEST_PATH_TAIL_LINES = 12;
inline constexpr std::size_t INGEST_PATH_TAIL_CHARS = 1500;
// Of each output stream of the child only this much of its end is kept for the tail: an ingest of
// a large tree writes far more than the reply holds.
inline constexpr std::size_t INGEST_PATH_KEPT_OUTPUT_BYTES = 64 * 1024;

// Whether `doc_id` is 1 to 256 characters, each an ASCII letter, a digit or one of . _ / ' -
bool is_caller_doc_id(std::string_view doc_id);
// "doc-" and the first 12 hex digits of the SHA-256 of the text as given.
std::string generated_doc_id(std::string_view text);

// `backup` runs after the write; empty: the snapshot backup of the written zone of the session's
// own project and environment (false when snapshots are off or the upload failed).
mcp::Json ingest_document(ServerState& state, const mcp::RequestContext& context, const std::string& text,
                          const std::string& axis = "specs", const std::optional<std::string>& doc_id = std::nullopt,
                          const std::optional<std::string>& title = std::nullopt,
                          const std::optional<mcp::Json>& metadata = std::nullopt,
                          const std::function<bool()>& backup = {});

struct IngestPathOptions {
  // The ingest command line; default: tovik-ingest beside the running program.
  std::optional<std::filesystem::path> program{};
  std::chrono::seconds timeout{INGEST_PATH_TIMEOUT_S};
};

// A path as given (a leading "~" is the home folder) made absolute against the working directory
// with links and "." / ".." resolved; the path need not exist. Nothing when it cannot be resolved.
std::optional<std::filesystem::path> resolve_user_path(std::string_view text);
// The folders ingest_path may read for `axis`: the project's staging folder of the axis, the
// axis' source folder, then the operator's extra roots (";"-separated, blank pieces skipped).
std::vector<std::filesystem::path> ingest_path_roots(const config::Settings& settings, std::string_view axis);
// Whether `path` equals one of `roots` or lies below one, compared by whole path components.
bool is_within(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);
// The last lines of a child's output: standard output then standard error, blank lines dropped,
// at most INGEST_PATH_TAIL_LINES lines and INGEST_PATH_TAIL_CHARS characters.
std::string log_tail(std::string_view out, std::string_view err);

// Runs the child to its end on the calling thread (one worker of the server's pool), holding only
// the credentials of a writer and, where its graph step calls a model, the model tokens.
mcp::Json ingest_path(ServerState& state, const mcp::RequestContext& context, const std::string& path,
                      const std::string& axis = "specs", bool full = false, const IngestPathOptions& options = {});

}  // namespace tovik::server
