#pragma once
// What a full read of a staged axis ("specs", "bugs", "devops") takes from a
// project's staging tree, shared by the ingest and the commands that rebuild
// from staged memory: each axis's files and ids, and the filters that keep a
// read to the text files of registered sources, one file per id.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/config/settings.h"
#include "tovik/core/models.h"
#include "tovik/ingestion/manifest.h"
#include "tovik/ingestion/source_files.h"

namespace tovik::ingestion {

// `first` alone when `second` is empty; otherwise a filter that asks `second`
// only for paths that `first` accepts.
PathFilter both(PathFilter first, PathFilter second);

// Takes a file that a read could not read or parse, with the error, and lets the read go on.
using SkipFn = std::function<void(const std::filesystem::path& file, const std::exception& error)>;

// How one staged axis finds its files and the ids they give.
struct StagedReading {
  manifest::DocIdFn doc_id;
  std::string glob;
  bool spec_files_only;  // a plan also requires specs_loader::is_spec_file
  // The files of `source` the axis reads that `filter` admits, in reading order; `walked`, when
  // given, gets each one's status as the walk took it.
  std::function<PathSequence(const std::filesystem::path& source, PathFilter filter, WalkedStatuses* walked)> files;
  // The document of one file of `source`, checked to be `walked` (the file the walk found) when
  // given; throws when the file cannot be read (util::fs::FileReplaced: it is not that one) or parsed.
  std::function<core::Document(const std::filesystem::path& file, const std::filesystem::path& source,
                               const std::optional<util::fs::FileIdentity>& walked)>
      parse;

  // What the plan of the files `registered` admits looks at.
  PathFilter plan_filter(PathFilter registered) const;
  // Every file of `source` that `filter` admits, read without a model, each checked to be the file
  // the walk found (with `first`, the run's earlier walk of `source`: the file that one found). A
  // file that cannot be read or parsed ends the read with its error, or with `skip` is handed to
  // it and left out.
  std::vector<core::Document> load(const std::filesystem::path& source, const PathFilter& filter,
                                   const SkipFn& skip = {}, const WalkedStatuses* first = nullptr) const;
};

// The reading of the staged axis `axis`; std::invalid_argument for another name.
const StagedReading& staged_reading(std::string_view axis);

// Leaves out files that are not text or are over the size cap, saying so once per file, so
// they are neither planned, loaded nor counted (and never retried while they stay so).
PathFilter text_files_only(const std::string& label);

// One warning per id that several files give, naming them all and the one kept.
void report_duplicates(const std::string& label, const std::vector<manifest::DuplicateId>& duplicates);

// `filter` without the files that lost their id to an earlier file of `source`, as a full run reads.
PathFilter without_duplicates(PathFilter filter, const std::filesystem::path& source,
                              const std::vector<manifest::DuplicateId>& duplicates);

// The documents a full run of the staged axis `axis` reads for settings.project, without a model:
// every text file of a registered source's subtree in the project's staging tree, under the ids an
// ingest gives them. Nullopt when the axis has no registered source. Errors of the reader propagate;
// a source index or axis folder that is there but cannot be read is util::fs::FsError.
// `unlisted`, when given, gets the folders of registered subtrees that could not be listed (relative
// to the staging axis folder), whose files the documents therefore lack.
std::optional<std::vector<core::Document>> staged_documents(const config::Settings& settings, std::string_view axis,
                                                            UnlistedFolders* unlisted = nullptr);

}  // namespace tovik::ingestion
