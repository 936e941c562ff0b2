#pragma once
// Which code folder each project may read: the code folder of each environment of a project is
// pinned by the first act that names one for it (its first code run, or a code binding: link-code,
// link_code, link_source, which bind the configured environment), before anything of it is read,
// as its real path and its identity (util/folder_identity). From then on a run of that environment
// reads the pinned folder only while its path still leads to that folder; a changed folder (moved,
// replaced by a link, mounted over, deleted and made again) or another one is refused until the
// operator names it on purpose with --repin, which pins it anew (a run records that only once it
// goes through). Environments of one project may share a folder; no run or binding of any other
// project takes a folder that is, holds or lies in one of the project's pinned folders (by its
// pinned path, or by its identity wherever it lies now, also through a mount), and nothing is
// decided by dates, registration order or what a manifest names.
//
// A registered project's pins lie in its registry record, by environment, so they travel with the
// registry through snapshots, a rename keeps them and a drop (of the project, or of the
// environment) ends them; a project bound before its first run keeps the pin in its code binding,
// with the environment it was made for, until that run moves it into the registry. A pin recorded
// while one pin served every environment (the record's "code_pin", a binding's pin naming no
// environment) stands for every environment without a pin of its own. A pin made on another host
// (restored from blob storage) names its folder by path alone, identities belonging to one host:
// while a folder is at that path here it stays the environment's (a run of it pins it here, any
// other folder needs --repin); where none is, the first act here pins anew, after the same checks.
// A pin whose recorded identity cannot be read takes no folder until named with --repin.
// An environment that holds code documents from before pins existed is pinned once, by a run (or
// binding) the operator confirms with --repin; until then the folder its code manifest says they
// were read from is kept from every other project (by path), except from projects that hold such
// documents themselves, which confirm theirs first come, first served, and from a project's own
// pinned folder as pinned (a pin comes first).
//
// Every road asks here: each mode of the code ingest (and so the syncs of the scheduler and of the
// server, which run it), the binding commands and tools, the graph rebuild, the server's audit and
// the runs of the other axes (a folder of another project's code is no one else's specs either).

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tovik/config/registry.h"
#include "tovik/config/settings.h"
#include "tovik/core/models.h"
#include "tovik/sources/binding_store.h"
#include "tovik/util/folder_identity.h"
#include "tovik/util/fs.h"

namespace tovik::ingestion {

// What names the folder: a code run, a binding made by an operator at the command line (which may
// write the registry), or one made through the server (which writes only the bindings file).
enum class NamingAct { Run, Bind, ServerBind };

struct NamingOptions {
  NamingAct act = NamingAct::Run;
  bool repin = false;  // --repin: this folder is the project's code folder now, on purpose
  // How the refusal names the folder's origin after it, e.g. " (TOVIK_CODE_SOURCE_DIR)".
  std::string origin{};
  // The folder as the run opened it, which it reads through: the folder at the named path must be
  // this one, or the run is refused, so that the folder checked is the folder read.
  std::optional<util::fs::FolderIdentity> opened{};
};

// The outcome of naming a folder that is allowed: the pin in force afterwards, and the pin it
// replaced when the folder differs from the one pinned before (a --repin, or a first run here of a
// pin made elsewhere).
struct PinnedFolder {
  config::CodePin pin;
  std::optional<config::CodePin> replaced{};
  bool changed = false;    // pinned now (or pinned anew)
  bool to_record = false;  // the registry does not hold it yet (record_code_pin)
  // The first pin of a project that holds code from before pins, named with --repin: it confirms
  // that folder in place of the one its documents came from.
  bool confirms_older = false;
};

// Held over a check and the pin it leads to, so that of two acts naming overlapping folders only
// the first passes. Creates the store folder when missing.
util::fs::FileLock lock_code_pins(const config::Settings& settings);

// Checks `folder` for (settings.project, settings.environment) without writing anything. Throws
// sources::BindingRefused with the one-line refusal ("Refusing to read …" or "Refusing to bind …",
// the cause, "Nothing was …" and the way out) when the folder may not be named.
PinnedFolder check_code_folder(const config::Settings& settings, const std::filesystem::path& folder,
                               const NamingOptions& options);

// Writes `pin` as the pin of `settings.environment` into the registry record of `project`, which
// must be registered. Under the lock the check was made under.
void record_code_pin(const config::Settings& settings, const std::string& project, const config::CodePin& pin);

// A naming act of `folder` for (settings.project, settings.environment): check_code_folder and
// record_code_pin under the lock of pins, so that of two acts naming overlapping folders only the
// first passes. `register_project`, when given, registers the project before a pin is recorded (a
// first run), else it must be registered. A pin that replaces none is recorded at once; one made
// anew with --repin in place of one in force only by went_through() (the act went through): until
// then the lock stays held, so that neither the folder pinned before nor the one named is taken
// meanwhile, and an act that stops leaves the pin where it was. Throws as check_code_folder.
class CodePinning {
 public:
  CodePinning(const config::Settings& settings, const std::filesystem::path& folder, const NamingOptions& options,
              std::function<void()> register_project = {});

  const PinnedFolder& pinned() const { return pinned_; }
  // A pin made anew waits for went_through().
  bool held_back() const { return lock_.has_value(); }
  // Records a pin held back; whether there was one.
  bool went_through();

 private:
  void record();

  config::Settings settings_;
  std::function<void()> register_project_;
  std::optional<util::fs::FileLock> lock_;
  PinnedFolder pinned_;
};

// A CodePinning that goes through at once: its pin, recorded.
PinnedFolder pin_code_folder(const config::Settings& settings, const std::filesystem::path& folder,
                             const NamingOptions& options, const std::function<void()>& register_project = {});

// Records the code binding `binding` (sources::put_binding) once its folder is checked as a naming
// act for (binding.project, settings.environment), with its pin written in the same step under the
// store's lock: into the registry for a registered project bound at the command line, else into
// the binding itself, with the environment. Any other binding is recorded as it is. Returns the binding it replaced. Throws sources::BindingRefused.
std::optional<sources::SourceBinding> put_pinned_binding(const config::Settings& settings,
                                                         sources::SourceBinding& binding, const NamingOptions& options);

// Why `project` may not read `folder` as anything of its own (the runs of the other axes, the
// server's audit): the folder is, holds or lies in another project's pinned code folder. A few
// words ("it holds the pinned code folder of project 'pp' (/x)"); none when it may.
std::optional<std::string> others_pinned_code(const config::Settings& settings, const std::filesystem::path& folder,
                                              const std::string& project);

// The identities of the pinned code folders of every project but `project` whose file systems are
// here, as the checks above compare them: the folders a walk of `project`'s trees does not enter
// wherever it meets them (SelectOptions::fenced), as the check of the folder it starts from
// refuses a folder that holds one.
std::vector<util::fs::FolderIdentity> others_pinned_identities(const config::Settings& settings,
                                                               const std::string& project);

// The folder `settings.project`'s code may be read from now: its pinned folder, while that is
// unchanged and no other project's pin overlaps it. Otherwise none, and `why` says why and what to
// run, in one sentence; `suggested` stands for the folder there is none to name.
std::optional<std::filesystem::path> readable_pinned_folder(const config::Settings& settings, std::string& why,
                                                            const std::string& suggested = "<folder>");

// readable_pinned_folder, opened: the folder is opened once, following no link, and is the pinned
// folder by what was opened; `through` (a path through the held folder) is what to read it by.
struct OpenPinnedFolder {
  std::filesystem::path path;
  std::shared_ptr<const util::fs::OpenFolder> folder;
  std::filesystem::path through() const { return folder->through(); }
};
std::optional<OpenPinnedFolder> open_pinned_folder(const config::Settings& settings, std::string& why,
                                                   const std::string& suggested = "<folder>");

// Metadata members that code runs of an earlier version wrote into every code document (the folder
// it was read from, its identity and since when). No tool shows them, and no document stored
// through the server may carry one.
inline constexpr std::array<std::string_view, 3> FORMER_ORIGIN_MEMBERS = {"source_folder", "source_identity",
                                                                          "source_since"};

// The first member of FORMER_ORIGIN_MEMBERS that `metadata` holds; empty when it holds none.
std::string former_origin_member(const core::Metadata& metadata);

}  // namespace tovik::ingestion
