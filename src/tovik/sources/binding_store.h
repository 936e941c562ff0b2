#pragma once
// Per-project source bindings: which external source (an Azure DevOps board or
// a local code folder) feeds a project, on which schedule, and the executor
// that syncs one binding by running the source's exporter and then the ingest
// command line as child processes.
//
// The bindings live in one file, "sources.json" in the persist directory,
// which holds no credential. Every operation reads the file anew; writes are
// read-modify-write cycles under an inter-process lock, replacing the file
// atomically, and refuse to overwrite a file they cannot read.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tovik::sources {

// A write met a sources.json that it cannot read; the file is left untouched
// so that no binding is lost.
class SourcesFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One project's binding to one kind of source.
struct SourceBinding {
  std::string project;
  std::string kind;  // "devops" or "code" (the kinds with a connector)
  nlohmann::json config = nlohmann::json::object();
  long long interval = 3600;  // seconds; 0 or less: synced on demand only
  bool enabled = true;
  std::string location = "cloud";                 // "cloud" or "local"
  std::optional<double> last_run = std::nullopt;  // seconds since the epoch

  // "<project>::<kind>", the binding's identity.
  std::string key() const;
  // Whether a scheduler should run the binding at `now` (seconds since the epoch).
  bool is_due(double now) const;

  bool operator==(const SourceBinding& other) const = default;
};

using BindingMap = std::vector<std::pair<std::string, SourceBinding>>;

// The stored bindings in file order. A missing file gives none; an unreadable
// one gives none and the warning "sources.json unreadable at %s — treating as
// empty". Records that do not fit the fields are skipped.
std::vector<SourceBinding> load_bindings(const std::filesystem::path& persist_dir);

namespace detail {

// The bindings keyed by their own key, later duplicates winning.
BindingMap _as_map(const std::filesystem::path& persist_dir);

}  // namespace detail

// The whole content of sources.json for `bindings` (sorted keys, two spaces,
// ASCII only, no final line break).
std::string render(const BindingMap& bindings);

// The binding of (project, kind), or nullopt.
std::optional<SourceBinding> get_binding(const std::filesystem::path& persist_dir, const std::string& project,
                                         const std::string& kind);

// The config "path" of a binding ("" when it names none): the folder a code binding reads.
std::string bound_folder(const SourceBinding& binding);

// The text a binding records for a folder given relative to the working directory: absolute and
// normalised (no "." or ".." parts, no trailing "/"), links left as they are, so a scheduler
// started elsewhere reads the same folder. An empty text stays empty.
std::string folder_as_bound(const std::string& given);

// Stores `binding`, replacing the one with its key, and returns the replaced one. A binding
// without last_run takes the stored one's (written back into `binding`) when both read the same
// folder; a binding of another folder is a new source and starts without one.
// Throws SourcesFileError when the existing file cannot be read.
std::optional<SourceBinding> put_binding(const std::filesystem::path& persist_dir, SourceBinding& binding);

// Removes the binding of (project, kind); false (and nothing written) when
// there is none. Throws SourcesFileError when the existing file cannot be read.
bool remove_binding(const std::filesystem::path& persist_dir, const std::string& project, const std::string& kind);

// Stamps the binding of (project, kind) with `ts`; nothing when there is none.
// Throws SourcesFileError when the existing file cannot be read.
void set_last_run(const std::filesystem::path& persist_dir, const std::string& project, const std::string& kind,
                  double ts);

// Moves every binding of project `from` to project `to` (a renamed project),
// keeping their settings and last runs; returns how many moved. Throws
// std::invalid_argument, writing nothing, when `to` has bindings already, and
// SourcesFileError when the existing file cannot be read.
int move_project(const std::filesystem::path& persist_dir, const std::string& from, const std::string& to);

}  // namespace tovik::sources
