#pragma once
// The home of the tovik-ingest end-to-end tests: a fresh home over a private copy of the sample
// project, run through the real tovik-ingest of this build, and a reader of what it stored.

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/build_paths.h"
#include "support/cli_home.h"
#include "support/operator_runs.h"
#include "support/stdio_session.h"
#include "tovik/stores/lance_store.h"

namespace tovik::testing::ingest_e2e {

namespace stdfs = std::filesystem;

inline const stdfs::path kIngest = tovik::testing::apps_dir() / "tovik-ingest";
inline const stdfs::path kConvert = tovik::testing::apps_dir() / "tovik-convert";
inline const stdfs::path kScheduler = tovik::testing::apps_dir() / "tovik-scheduler";
inline const stdfs::path kServer = tovik::testing::apps_dir() / "tovik-server";
inline const stdfs::path kAdmin = tovik::testing::apps_dir() / "tovik-admin";
inline const stdfs::path kSample = tovik::testing::examples_dir() / "sample-project";

class IngestHome : public tovik::testing::CliHome {
 public:
  // `direct`: run a copy of tovik-ingest that has no tovik-convert beside it, so the staged axes
  // read their folders as they are instead of converting them into the staging tree first.
  explicit IngestHome(bool direct = false) : CliHome(kSample), program_(kIngest) {
    if (!direct) return;
    program_ = root() / "bin-direct" / "tovik-ingest";
    stdfs::create_directories(program_.parent_path());
    stdfs::copy_file(kIngest, program_);
  }

  CliRun run(std::vector<std::string> args) const {
    if (!operator_) return run_program(program_, std::move(args));
    const auto r = operator_->run(program_, args, work());
    return {r.status, r.out, r.err};
  }

  // Runs from now on are made by the operator of `runs` (set up over this home's folder).
  void run_through(const OperatorRuns& runs) { operator_ = &runs; }

  CliRun ingest(const std::string& axis, const std::string& folder, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {axis, "--path", (sample() / folder).string(), "--project", "larkspur"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

 private:
  stdfs::path program_;
  const OperatorRuns* operator_ = nullptr;
};

// One stdio session of the real tovik-server of this build for `project`, in the home's working
// folder, that makes `calls` (stdio_session_results reads their results from its output).
inline util::process::RunResult serve_session(const IngestHome& h, const std::string& project,
                                              const std::vector<ToolCall>& calls) {
  util::process::RunOptions options;
  options.cwd = h.work();
  options.timeout = std::chrono::minutes(5);
  options.stdin_data = stdio_session_input(calls);
  return operator_run({kServer.string(), "--project", project}, options);
}

// Bind mounts: each folder (absolute) mounted on the other.
using BindMounts = std::vector<std::pair<stdfs::path, stdfs::path>>;

inline const std::string kUnshare = stdfs::exists("/usr/bin/unshare") ? "/usr/bin/unshare" : "/bin/unshare";

// Why no bind mount can be made here, when none can: the machine gives a test no mount namespace.
inline std::optional<std::string> no_mount_namespace(const tovik::testing::CliHome& h) {
  const CliRun probe = h.run_program(kUnshare, {"-rm", "true"});
  if (probe.status == 0) return std::nullopt;
  return "this machine gives a test no mount namespace of its own (unshare -rm: " + probe.err +
         "), so no bind mount can be made without changing the machine's own mounts";
}

// `argv` started in a mount namespace of its own that has `mounts` (and that its children share),
// so that the machine's own mounts stay as they were; `argv` as it is without mounts.
inline std::vector<std::string> in_mount_namespace(const BindMounts& mounts, std::vector<std::string> argv) {
  if (mounts.empty()) return argv;
  std::string script;
  std::vector<std::string> wrapped = {kUnshare, "-rm", "sh", "-c", "", "sh"};
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    script += "mount --bind \"$" + std::to_string(2 * i + 1) + "\" \"$" + std::to_string(2 * i + 2) + "\" && ";
    wrapped.push_back(mounts[i].first.string());
    wrapped.push_back(mounts[i].second.string());
  }
  wrapped[4] = script + "shift " + std::to_string(2 * mounts.size()) + " && exec \"$@\"";
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// The document ids stored in a collection of the home's store.
inline std::set<std::string> stored_doc_ids(const IngestHome& h, const std::string& collection) {
  tovik::stores::LanceStore store(h.store(), collection, tovik::stores::open_only);
  std::set<std::string> ids;
  for (const auto& hit : store.list()) ids.insert(hit.doc_id);
  return ids;
}

// Every stored text of a collection, joined: what its searches can serve ("" for none).
inline std::string stored_text(const IngestHome& h, const std::string& collection) {
  std::string all;
  try {
    tovik::stores::LanceStore store(h.store(), collection, tovik::stores::open_only);
    for (const auto& hit : store.list()) all += hit.text + "\n";
  } catch (const std::exception&) {
    // No such collection: it serves nothing.
  }
  return all;
}

}  // namespace tovik::testing::ingest_e2e
