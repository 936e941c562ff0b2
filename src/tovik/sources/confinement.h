#pragma once
// Where a source binding may lead. A folder binding names a folder inside its own project's
// folder under one of the server's binding roots and is never itself a symbolic link. A DevOps binding
// sends its token only over https (plain http to loopback only) to the organisation host the
// server is configured for. The same checks run when a binding is recorded and at every sync.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovik/sources/binding_store.h"
#include "tovik/util/fs.h"

namespace tovik::config {
struct Settings;
}

namespace tovik::sources {

// A binding that may not be recorded or synced as it stands. The message is one line for the
// person who made the binding; `allowed` lists the folders the project may bind instead, when
// the refusal is about where the folder lies.
class BindingRefused : public std::runtime_error {
 public:
  explicit BindingRefused(const std::string& message, std::vector<std::filesystem::path> allowed = {})
      : std::runtime_error(message), allowed_(std::move(allowed)) {}
  const std::vector<std::filesystem::path>& allowed() const { return allowed_; }

 private:
  std::vector<std::filesystem::path> allowed_;
};

// The entries of TOVIK_INGEST_PATH_ROOTS as written: ";" separates, blank entries are dropped.
std::vector<std::string> extra_ingest_roots(const config::Settings& settings);

// The folders under which projects keep their bound folders: the code source folder, then the
// ";"-separated TOVIK_INGEST_PATH_ROOTS entries, each made absolute with links resolved. The file
// system's root and the home folder are never binding roots; an entry that cannot be resolved is
// left out.
std::vector<std::filesystem::path> binding_roots(const config::Settings& settings);

// The folders `project` may bind: "<root>/<project>" for each root, in order. A project slug that
// is not one plain path component binds nothing (BindingRefused).
std::vector<std::filesystem::path> project_folders(const std::vector<std::filesystem::path>& roots,
                                                   const std::string& project);

// The folder that `path` names (relative to the working directory) made absolute with links
// resolved, when `project` may bind it; it need not exist yet. Throws BindingRefused for the file
// system's root or the home folder, for a folder that is itself a symbolic link, and for one
// outside the project's folders.
std::filesystem::path confine_folder(const std::string& path, const std::string& project,
                                     const std::vector<std::filesystem::path>& roots);

// The folder a binding reads, as recorded: the non-empty text "path" of a "code" binding.
std::optional<std::string> named_folder(const SourceBinding& binding);

// Throws BindingRefused unless `org` is empty or an https URL (http only to a loopback host) on
// the scheme, host and port of the server's own organisation URL, TOVIK_DEVOPS_ORG, read now.
void check_devops_org(const std::string& org);

// The organisation URL of a DevOps binding's configuration ("" when it names none).
std::string binding_org(const SourceBinding& binding);

// Every check of a binding that is about to be recorded: its folder (confine_folder) or its
// organisation host (check_devops_org). Throws BindingRefused.
void check_binding(const SourceBinding& binding, const std::vector<std::filesystem::path>& roots);

// The bound folder of one sync, opened once: the ingest reads it through the descriptor, so a
// folder exchanged after the checks is never what gets read. Whether it is still the project's
// code folder is the ingest's check (ingestion/code_pins.h), made on that very folder.
struct FolderToSync {
  std::filesystem::path path;    // as resolved when it was opened
  util::fs::OpenFolder folder;   // the descriptor the ingest child keeps
};

// The folder a sync of `binding` reads, confined, resolved and opened now without following a
// link on any component, or none for a binding that names no folder. Beyond check_binding,
// refuses a folder that does not exist or that turned into a link before it could be opened.
std::optional<FolderToSync> folder_to_sync(const SourceBinding& binding, const std::vector<std::filesystem::path>& roots);

}  // namespace tovik::sources
