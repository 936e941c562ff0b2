/*
 * Compares the metadata of each spec with the code tree and reports the differences. Hits come
 * from an exact listing, or from a query when listing is not possible; the hits of one spec are
 * merged into one metadata map, and three checks turn that map into issues whose worst severity
 * grades the report. Auditing everything groups hits by spec first and walks the tree once for all
 * implemented specs, sharing the result with the coverage check through a member pointer that is
 * set only for that run.
 */
#include "tovik/audit/engine.h"

#include <algorithm>
#include <map>
#include <set>

#include "tovik/audit/code_scan.h"
#include "tovik/core/errors.h"
#include "tovik/core/protocols.h"
#include "tovik/util/json.h"
#include "tovik/util/text.h"
#include "tovik/util/text_list.h"

namespace tovik::audit {
namespace stdfs = std::filesystem;

namespace {

// Emptiness follows Python truthiness, so false and 0 count as empty just like null and "": a
// later hit may replace them in a merge, and meta_text renders them as "".
bool holds_nothing(const core::Value& value) { return !util::json::py_truthy(value); }

std::string as_text(const core::Value& value) { return util::json::py_str(value); }

// The pipeline's exact listing for `where`, or nothing when it cannot list.
std::optional<std::vector<core::Hit>> listed(core::RagPipeline& pipeline, std::optional<core::MetadataFilter> where) {
  // Listing is an optional interface of a pipeline. One that lacks it, or has it but throws
  // NotImplementedError, gives nullopt so that callers fall back to a query; other exceptions pass
  // through. An empty listing is still an answer and causes no fallback.
  auto* listing = dynamic_cast<core::SupportsListing*>(&pipeline);
  if (!listing) return std::nullopt;
  try {
    return listing->list({.where = std::move(where), .limit = std::nullopt});
  } catch (const core::NotImplementedError&) {
    return std::nullopt;
  }
}

// The match is exact and case-sensitive, and a lifecycle that is not a string never counts as
// implemented.
bool is_implemented(const core::Metadata& meta) {
  const auto found = meta.find("lifecycle");
  return found != meta.end() && found->is_string() && found->get<std::string>() == "implemented";
}

}  // namespace

std::vector<core::Hit> fetch_spec_hits(core::RagPipeline& pipeline, const std::string& spec_id) {
  core::MetadataFilter where = core::MetadataFilter::object();
  where["doc_id"] = spec_id;
  std::vector<core::Hit> hits;
  if (auto all = listed(pipeline, where)) {
    hits = std::move(*all);
  } else {
    hits = pipeline.query(spec_id, {.k = SPEC_LOOKUP_K}).hits;
  }
  // A query for the id can also return chunks of other specs. Their metadata would leak into the
  // merge, so both paths are filtered on the exact doc_id.
  std::erase_if(hits, [&](const core::Hit& hit) { return hit.doc_id != spec_id; });
  return hits;
}

std::vector<core::Hit> fetch_all_spec_hits(core::RagPipeline& pipeline) {
  if (auto all = listed(pipeline, std::nullopt)) return std::move(*all);
  return pipeline.query("*", {.k = ALL_SPECS_K}).hits;
}

// Hit order decides between competing values: kinds "", "story" and "bug" from three hits merge to
// "story", since an empty value gives way once and a non-empty one is never replaced. Hits whose
// metadata is not an object are skipped.
core::Metadata detail::_merge_spec_metadata(const std::vector<core::Hit>& hits) {
  core::Metadata merged = core::Metadata::object();
  for (const auto& hit : hits) {
    if (!hit.metadata.is_object()) continue;
    for (const auto& [key, value] : hit.metadata.items()) {
      auto found = merged.find(key);
      if (found == merged.end()) {
        merged[key] = value;
      } else if (holds_nothing(*found) && !holds_nothing(value)) {
        *found = value;
      }
    }
  }
  return merged;
}

// Only the text form is split at commas: "a.cpp, b.cpp" gives two entries, while the array item
// "a.cpp, b.cpp" stays one. Array items that are blank after trimming are dropped.
std::vector<std::string> detail::_parse_csv(const core::Value& raw) {
  std::vector<std::string> out;
  if (holds_nothing(raw)) return out;
  if (raw.is_array()) {
    for (const auto& item : raw) {
      std::string piece(util::text::strip(as_text(item)));
      if (!piece.empty()) out.push_back(std::move(piece));
    }
    return out;
  }
  return util::text::split_list(as_text(raw));
}

// For example "S-7::chunk-3" gives "S-7". An id that starts with the marker gives "", which
// audit_all skips.
std::string detail::_spec_id_from_chunk(const std::string& chunk_id) {
  const auto at = chunk_id.find("::chunk-");
  return at == std::string::npos ? chunk_id : chunk_id.substr(0, at);
}

std::string meta_text(const core::Metadata& meta, const char* key) {
  const auto found = meta.find(key);
  if (found == meta.end() || holds_nothing(*found)) return "";
  return as_text(*found);
}

AuditEngine::AuditEngine(std::shared_ptr<core::RagPipeline> pipeline, CodeFolders code)
    : _pipeline(std::move(pipeline)), _code(std::move(code)) {}

// Nothing means the spec was not found; a spec without drift still gets a report, with severity
// "none" and no issues.
std::optional<DriftReport> AuditEngine::audit_spec(const std::string& spec_id) {
  const auto hits = fetch_spec_hits(*_pipeline, spec_id);
  if (hits.empty()) return std::nullopt;
  return _build_report(spec_id, detail::_merge_spec_metadata(hits));
}

std::vector<DriftReport> AuditEngine::audit_all(const std::optional<std::string>& lifecycle) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<core::Hit>> groups;
  for (auto& hit : fetch_all_spec_hits(*_pipeline)) {
    // Hits without a doc_id are still grouped with their spec through the chunk id.
    std::string spec_id = hit.doc_id.empty() ? detail::_spec_id_from_chunk(hit.chunk_id) : hit.doc_id;
    if (spec_id.empty()) continue;
    auto& group = groups[spec_id];
    // An empty group means this is the first hit of the spec. The separate list is needed because
    // the map iterates in key order, not in the order in which specs were found.
    if (group.empty()) order.push_back(spec_id);
    group.push_back(std::move(hit));
  }
  std::vector<std::pair<std::string, core::Metadata>> audited;
  std::vector<std::string> implemented;
  for (const auto& spec_id : order) {
    core::Metadata meta = detail::_merge_spec_metadata(groups[spec_id]);
    // The filter looks at the merged metadata, so it can only run after all hits of a spec are
    // grouped. Specs dropped here are not scanned for either.
    if (lifecycle) {
      const auto found = meta.find("lifecycle");
      if (found == meta.end() || !found->is_string() || found->get<std::string>() != *lifecycle) continue;
    }
    if (is_implemented(meta)) implemented.push_back(spec_id);
    audited.emplace_back(spec_id, std::move(meta));
  }
  // Turns the scan's (path, id) pairs into a list of paths per spec id, the form the coverage
  // check looks up.
  std::map<std::string, std::vector<std::string>> refs;
  for (auto& [path, id] : _code.scan(implemented)) refs[id].push_back(std::move(path));
  // Clears the member pointer on every exit, exceptions included. It is declared after refs and so
  // destroyed before it, which keeps the pointer from outliving the local map it points to.
  struct Reset {
    const std::map<std::string, std::vector<std::string>>*& slot;
    ~Reset() { slot = nullptr; }
  } reset{_scanned_refs};
  _scanned_refs = &refs;
  std::vector<DriftReport> reports;
  for (const auto& [spec_id, meta] : audited) reports.push_back(_build_report(spec_id, meta));
  return reports;
}

DriftReport AuditEngine::_build_report(const std::string& spec_id, const core::Metadata& meta) const {
  DriftReport report{.spec_id = spec_id,
                     .kind = meta_text(meta, "kind"),
                     .lifecycle = meta_text(meta, "lifecycle"),
                     .template_compliance = meta_text(meta, "template_compliance"),
                     .severity = "none"};
  if (report.template_compliance.empty()) report.template_compliance = "n/a";
  using Check = std::vector<DriftIssue> (AuditEngine::*)(const std::string&, const core::Metadata&) const;
  // The checks run in this order, which is also the order of the issues in the report. Grading has
  // to wait until the last one has added its findings.
  for (Check check : {&AuditEngine::_check_status_drift, &AuditEngine::_check_coverage_drift,
                      &AuditEngine::_check_template_drift}) {
    for (auto& issue : (this->*check)(spec_id, meta)) report.issues.push_back(std::move(issue));
  }
  report.severity = detail::_worst_severity(report.issues);
  return report;
}

namespace {

core::Value text_list(const std::vector<std::string>& items) {
  core::Value out = core::Value::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// A missing key becomes null, which _parse_csv reads as an empty list.
core::Value related_files(const core::Metadata& meta) {
  const auto found = meta.find("related_files");
  return found == meta.end() ? core::Value(nullptr) : *found;
}

}  // namespace

std::vector<DriftIssue> AuditEngine::_check_status_drift(const std::string& spec_id, const core::Metadata& meta) const {
  if (!is_implemented(meta)) return {};
  const auto declared = detail::_parse_csv(related_files(meta));
  // Nothing can be looked up without declared files, so this is a low finding of its own and ends
  // the check.
  if (declared.empty()) {
    return {DriftIssue{.type = "status",
                       .severity = "low",
                       .description = "Spec " + spec_id +
                                      " is `implemented` but declares no related_files. Add at least one file "
                                      "reference for traceability.",
                       .suggested_action = "Set `related_files: [...]` in the spec frontmatter."}};
  }
  // Counts follow the declared list, duplicates included: with three entries of which one is not
  // found, the text says 1 of 3.
  std::vector<std::string> missing;
  for (const auto& entry : declared) {
    if (!_code.find(entry)) missing.push_back(entry);
  }
  if (missing.empty()) return {};
  core::Value details = core::Value::object();
  details["declared"] = text_list(declared);
  details["missing"] = text_list(missing);
  return {DriftIssue{.type = "status",
                     .severity = "high",
                     .description = "Spec " + spec_id + " is `implemented` but " + std::to_string(missing.size()) +
                                    " of " + std::to_string(declared.size()) +
                                    " declared files are missing from the working tree.",
                     .suggested_action = "Either ship the implementation, downgrade lifecycle to `proposed`, or "
                                         "update `related_files` to match the current code.",
                     .details = std::move(details)}};
}

std::vector<DriftIssue> AuditEngine::_check_coverage_drift(const std::string& spec_id,
                                                           const core::Metadata& meta) const {
  if (!is_implemented(meta)) return {};
  const auto declared = detail::_parse_csv(related_files(meta));
  std::vector<std::string> over;
  for (const auto& entry : declared) {
    const auto file = _code.find(entry);
    // A declared file that cannot be found is left to the status check, so it is not also reported
    // as over-claimed.
    if (file && !detail::_file_references_id(file->path, spec_id, file->identity)) over.push_back(entry);
  }
  const std::set<std::string> declared_set(declared.begin(), declared.end());
  std::set<std::string> under_set;
  std::vector<std::string> all_refs;
  // During audit_all the shared scan is used, and an id absent from it means that no file mentions
  // the spec. Otherwise the tree is walked for this one spec. The list is a copy, so moving its
  // paths out below leaves the shared map intact.
  if (_scanned_refs) {
    if (const auto found = _scanned_refs->find(spec_id); found != _scanned_refs->end()) all_refs = found->second;
  } else {
    for (auto& [path, id] : _code.scan({spec_id})) all_refs.push_back(std::move(path));
  }
  for (auto& path : all_refs) {
    // Paths are compared with the declared entries as exact text. The set removes repeats and
    // sorts the rest, so the reported list does not depend on the scan order.
    if (!declared_set.count(path)) under_set.insert(std::move(path));
  }
  const std::vector<std::string> under(under_set.begin(), under_set.end());

  std::vector<DriftIssue> issues;
  if (!over.empty()) {
    core::Value details = core::Value::object();
    details["over_claimed"] = text_list(over);
    issues.push_back(DriftIssue{
        .type = "coverage_over",
        .severity = "medium",
        .description = std::to_string(over.size()) + " declared file(s) for " + spec_id +
                       " don't mention its ID anywhere in their content (potential over-claim).",
        .suggested_action = "Verify the file actually implements the spec, or remove it from `related_files`.",
        .details = std::move(details)});
  }
  // This also fires when nothing is declared: an implemented spec with no related_files that two
  // files mention gets a low "status" issue and this medium one, so its report is graded medium.
  if (!under.empty()) {
    core::Value details = core::Value::object();
    details["under_claimed"] = text_list(under);
    issues.push_back(DriftIssue{.type = "coverage_under",
                                .severity = "medium",
                                .description = std::to_string(under.size()) + " file(s) mention " + spec_id +
                                               " but aren't listed in `related_files` (potential under-claim).",
                                .suggested_action = "Add the relevant files to `related_files` for traceability.",
                                .details = std::move(details)});
  }
  return issues;
}

// Unlike the other two checks, this one applies to every lifecycle. "full", "n/a" and a missing
// value give no issue, "partial" gives low, and any other text gives medium.
std::vector<DriftIssue> AuditEngine::_check_template_drift(const std::string& spec_id,
                                                           const core::Metadata& meta) const {
  std::string compliance = meta_text(meta, "template_compliance");
  if (compliance.empty()) compliance = "n/a";
  if (compliance == "full" || compliance == "n/a") return {};
  const auto kind = meta.find("kind");
  const std::string described_kind = kind == meta.end() ? "spec" : as_text(*kind);
  std::string action_kind = meta_text(meta, "kind");
  if (action_kind.empty()) action_kind = "story";
  return {DriftIssue{.type = "template",
                     .severity = compliance == "partial" ? "low" : "medium",
                     .description = "Spec " + spec_id + " is `" + compliance + "` against the canonical `" +
                                     described_kind + "` template.",
                     .suggested_action = "Run `tovik-admin new-spec " + action_kind +
                                         " --id {spec_id} --title ...` to inspect the canonical structure, then "
                                         "backfill the missing sections."}};
}

}  // namespace tovik::audit
