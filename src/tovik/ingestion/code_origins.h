#pragma once
// Where each project's code lies: the folders bound to it (sources.json), the folders its stored
// code documents were read from, as each of them records it (so the claim travels with the
// documents through a stopped run, a snapshot and its restore), and, while they go on, the folders
// of its code runs (code_runs). Two projects' code folders never overlap: a folder that is, holds
// or lies in another project's is refused at the run or the binding that would make them overlap,
// since one project would then serve the other's files as its own. The code ingest (and so the
// syncs and the server's ingest tool that run it), the binding commands and tools, the graph
// rebuild and the server's audit all ask here, so that they follow one rule.
//
// An overlap that stands already (made before that rule held, or since by a link, a mount or a
// folder moved into place) has one owner: the project whose stored documents came from the files
// the two share first (see Ownership in the implementation). Its runs go on; the other's are
// refused.
//
// The environments of one project are one project: its own folders never count against it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovik/config/settings.h"
#include "tovik/core/models.h"
#include "tovik/ingestion/code_runs.h"
#include "tovik/sources/binding_store.h"
#include "tovik/util/folder_place.h"

namespace tovik::ingestion {

// A folder of one project's code: bound to it, the folder stored documents of one of its
// environments were read from (or that its code manifest names, when the documents say nothing
// or cannot be read), or read by a code run going on now.
struct CodeClaim {
  std::string project;
  util::fs::FolderPlace folder;
  bool bound = true;
  std::string environment{};  // of an ingest
  std::optional<std::size_t> documents{};  // an ingest's collection holds; none when it cannot tell
  bool running = false;  // the ingest goes on, and may not have stored anything yet
};

// Another project's folder and how a folder stands to it.
struct Overlapping {
  CodeClaim claim;
  util::fs::FoundOverlap found;
};

// The folders of projects other than `project` that `folder` is, holds or lies in.
std::vector<Overlapping> overlapping_code(const config::Settings& settings, const std::filesystem::path& folder,
                                          const std::string& project);

// Those that `project` may not overlap with `folder`: all of them, except one that a folder of
// `project`'s own overlapped already when `project` owns that overlap.
std::vector<Overlapping> refused_overlaps(const config::Settings& settings, const std::filesystem::path& folder,
                                          const std::string& project);

// Where a code run's documents were read from, as each of them records it: the folder (resolved),
// its "<device>:<inode>", and since when the project's stored documents have come from there
// (UTC, microseconds), kept from its earlier documents of that folder.
struct CodeOrigin {
  std::string folder;
  std::string identity;
  std::string since;
};

// Writes `origin` into the metadata of a document the run stores.
void mark_origin(core::Document& document, const CodeOrigin& origin);

// The first member of `metadata` that mark_origin writes; empty when it has none. A code document
// stored other than by a code run must not carry one: it would claim a folder for its project.
std::string origin_member(const core::Metadata& metadata);

// A code run of `folder` for `settings.project` in `settings.environment`, about to begin: the
// folders it may not overlap (refused_overlaps) or, when there are none, its record (CodeRunRecord)
// that keeps the folder the project's while the run goes on. Checked and recorded in one step
// under the store's lock, so that of two runs whose folders overlap only the first passes.
// With a record, also what the run's documents are to record (CodeOrigin), and the ids of the
// project's stored documents in that environment that record another folder (or another folder by
// that name): their files are read again, so that no document keeps a folder the project left.
struct CodeRunCheck {
  std::vector<Overlapping> refused;
  std::optional<CodeRunRecord> record;
  CodeOrigin origin{};
  std::set<std::string> read_elsewhere{};
};
CodeRunCheck begin_code_run(const config::Settings& settings, const std::filesystem::path& folder);

// How a refusal names them, after "it ": "holds the bound folders of other projects: a (/x), b
// (/y); and lies in one of the folders other projects' code was ingested from: c (/z)".
std::string overlaps_text(const std::vector<Overlapping>& found);

// What a refusal of `folder` for `project` offers instead: the project's own folder to ingest (or
// bind, where it may), or, when it has none, what would free `folder` for it. One or two sentences.
std::string refusal_remedy(const config::Settings& settings, const std::string& project,
                           const std::filesystem::path& folder, const std::vector<Overlapping>& found);

// Records `binding` (sources::put_binding), returning the binding it replaced, unless the folder of
// a code binding is one `binding.project` may not overlap another project's code with: then throws
// sources::BindingRefused (one line), nothing recorded. Checked and recorded in one step under the
// store's lock, as a code run is (begin_code_run).
std::optional<sources::SourceBinding> put_binding_unless_overlapping(const config::Settings& settings,
                                                                     sources::SourceBinding& binding);

// What the last code ingest of one project and environment read, as its manifest records it, and
// how many documents its collection holds.
struct HeldCode {
  std::string project;
  std::string environment;
  std::filesystem::path folder;  // links resolved again
  std::size_t documents = 0;
};

// The code `project` holds in `environment`, when it is registered and a code ingest recorded the
// folder it read; nothing otherwise.
std::optional<HeldCode> held_code(const config::Settings& settings, const std::string& project,
                                  const std::string& environment);

// Where `project`'s own code lies: its code binding's folder, the folders its code ingests read,
// then its folder under each binding root; the first of them that exists, neither is `other_than`
// nor holds it, and that no other project's folder keeps from it (refused_overlaps). Empty when
// none is known.
std::string own_code_folder(const config::Settings& settings, const std::string& project,
                            const std::filesystem::path& other_than = {});

// "Project 'p' still holds 6 code document(s) in dev read from /x<where>; a run of its own folder
// removes them when confirmed: tovik-ingest code --project p --env dev --path /own --yes", or, with
// no own folder known, the server's flush_axis as the way: what to say of documents a project holds
// from a folder it may not read as its own.
std::string held_code_text(const config::Settings& settings, const HeldCode& held, const std::string& where = "");

// What the link of `bound` (as the binding records it) to `project` leaves other projects with:
// one line for each other project's folder that is it, holds it or lies in it, whose runs are
// refused from now on, with what it still holds from there and how that goes.
std::vector<std::string> others_code_in(const config::Settings& settings, const std::string& bound,
                                        const std::string& project);

}  // namespace tovik::ingestion
