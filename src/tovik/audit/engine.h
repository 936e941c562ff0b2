#pragma once

// The cheap, deterministic drift audit: compares what each spec record of the specs collection
// says about its implementation (lifecycle, declared files, template compliance) with the code
// tree on disk. No model calls; every call reads the store and the disk afresh.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovik/audit/code_folders.h"
#include "tovik/audit/drift.h"
#include "tovik/core/protocols.h"

namespace tovik::audit {

// How many hits the look-up of one spec asks for, and the catch-all query of every spec.
inline constexpr int SPEC_LOOKUP_K = 10;
inline constexpr int ALL_SPECS_K = 10000;

// The chunks of one spec, in the pipeline's order: an exact listing by document id where the
// pipeline can list, else the hits of a query for the id (k 10) whose doc_id equals it.
std::vector<core::Hit> fetch_spec_hits(core::RagPipeline& pipeline, const std::string& spec_id);
// Every chunk of the collection where the pipeline can list, else the query "*" with k 10000.
std::vector<core::Hit> fetch_all_spec_hits(core::RagPipeline& pipeline);

namespace detail {

// Per key, the first non-empty value among the hits' metadata maps, or the first value when all
// are empty (empty: null, false, zero, "", [] or {}).
core::Metadata _merge_spec_metadata(const std::vector<core::Hit>& hits);

// Declared entries: a list gives its items' text forms trimmed; anything else its text form split
// at ","; pieces trimmed, empty ones dropped, order and duplicates kept.
std::vector<std::string> _parse_csv(const core::Value& raw);

// The text before the first "::chunk-", or the whole chunk id.
std::string _spec_id_from_chunk(const std::string& chunk_id);

}  // namespace detail

// The text form of a metadata value ("" for a missing or empty one).
std::string meta_text(const core::Metadata& meta, const char* key);

class AuditEngine {
 public:
  // Declared files are looked up, and ids scanned for, only inside `code` (see CodeFolders).
  AuditEngine(std::shared_ptr<core::RagPipeline> pipeline, CodeFolders code);
  // Over the one folder `code_root` (made absolute and normalised now; it need not exist).
  AuditEngine(std::shared_ptr<core::RagPipeline> pipeline, const std::filesystem::path& code_root)
      : AuditEngine(std::move(pipeline), CodeFolders(code_root)) {}

  const CodeFolders& code() const { return _code; }

  // The report of one spec, or nothing when none of its chunks is found.
  std::optional<DriftReport> audit_spec(const std::string& spec_id);
  // The reports of every spec found, in the order of each spec's first chunk; with `lifecycle`,
  // only specs whose merged lifecycle equals it exactly.
  std::vector<DriftReport> audit_all(const std::optional<std::string>& lifecycle = std::nullopt);

 private:
  DriftReport _build_report(const std::string& spec_id, const core::Metadata& meta) const;
  std::vector<DriftIssue> _check_status_drift(const std::string& spec_id, const core::Metadata& meta) const;
  std::vector<DriftIssue> _check_coverage_drift(const std::string& spec_id, const core::Metadata& meta) const;
  std::vector<DriftIssue> _check_template_drift(const std::string& spec_id, const core::Metadata& meta) const;
  std::shared_ptr<core::RagPipeline> _pipeline;
  CodeFolders _code;
  // During audit_all: the files that mention each implemented spec's id, from one walk of the
  // tree for all of them instead of one walk per spec (same answers).
  const std::map<std::string, std::vector<std::string>>* _scanned_refs = nullptr;
};

}  // namespace tovik::audit
