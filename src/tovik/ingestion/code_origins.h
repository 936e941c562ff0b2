#pragma once
// Where each project's code lies: the folders bound to it (sources.json) and the folders its code
// ingests read, as its code manifests record them. A folder that holds another project's folder of
// either kind is never read as one project's code, since that project's files (and whatever lies
// beside them) would then be served as this one's. The code ingest, the syncs that run it, the
// binding commands and the graph rebuild all ask here, so that they follow one rule.
//
// The environments of one project are one project: its own folders never count against it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tovik/config/settings.h"

namespace tovik::ingestion {

// A folder of another project's code.
struct OthersFolder {
  std::string project;
  std::filesystem::path folder;  // absolute, links resolved
  bool bound = true;             // bound to it; otherwise a code ingest of it read the folder
};

// The folders of projects other than `project` at or below `folder` (absolute, links resolved):
// their bound folders in binding order, then the folders their code ingests read (every
// environment, by project slug), each project and folder once. A recorded folder counts while its
// collection still holds documents (or cannot tell); an unreadable manifest names none.
std::vector<OthersFolder> others_code_folders_within(const config::Settings& settings,
                                                     const std::filesystem::path& folder, const std::string& project);

// How a refusal names them: "the bound folders of other projects: a (/x), b (/y)", "the folders
// other projects' code was ingested from: c (/z)", or both, joined by "; and ".
std::string others_folders_text(const std::vector<OthersFolder>& found);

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

// Where `project`'s own code lies: its code binding's folder, else its folder under each binding
// root, the first of them that exists, is neither `other_than` nor a folder above it, and holds no
// folder of another project; empty when none is known.
std::string own_code_folder(const config::Settings& settings, const std::string& project,
                            const std::filesystem::path& other_than = {});

// "Project 'p' still holds 6 code document(s) in dev read from /x<where>; a run of its own folder
// removes them when confirmed: tovik-ingest code --project p --env dev --path /own --yes": what to
// say of documents a project holds from a folder it may no longer read as its own.
std::string held_code_text(const config::Settings& settings, const HeldCode& held, const std::string& where = "");

// What projects other than `project` hold from the folder just bound to `project` (as the binding
// records it; links are resolved here): one held_code_text line for each project and environment
// whose recorded folder is it, holds it or lies inside it, and whose collection holds documents.
std::vector<std::string> others_code_in(const config::Settings& settings, const std::string& bound,
                                        const std::string& project);

}  // namespace tovik::ingestion
