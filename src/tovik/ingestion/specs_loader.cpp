/*
 * Turns the files of a specs folder into Documents. load_specs joins the walk of iter_spec_files
 * to parse_spec, so each file is read only when its document is asked for. parse_spec splits the
 * front matter from the body, adds a source path and a kind where the front matter has none, then
 * writes lifecycle, section fields and compliance over whatever stood there. The order matters:
 * the grade needs the final kind and the merged sections, and the header text is built from the
 * finished metadata.
 */
#include "tovik/ingestion/specs_loader.h"

#include <map>
#include <vector>

#include "tovik/ingestion/sections.h"
#include "tovik/config/lifecycle.h"
#include "tovik/layout/store_files.h"
#include "tovik/util/fs.h"
#include "tovik/util/log.h"
#include "tovik/util/text.h"
#include "tovik/util/yaml.h"

namespace tovik::ingestion::specs_loader {

namespace stdfs = std::filesystem;

namespace {

// Bounds what the walk reads of a file without extension; a zero byte further in goes unnoticed.
constexpr std::size_t kTextProbeBytes = 8192;

util::log::Logger& specs_loader_logger() { return util::log::get_logger("tovik"); }

// Keys must be spelled as in H2_TO_METADATA and TEST_SCENARIO_H3, or the section would count as
// missing in every file. A kind without a row, such as "spec", is not graded.
const std::map<std::string_view, std::vector<std::string_view>>& required_by_kind() {
  static const std::map<std::string_view, std::vector<std::string_view>> table = {
      {"story",
       {"user_story", "acceptance_criteria", "test_scenarios_happy", "test_scenarios_error", "test_scenarios_edge",
        "acceptance_summary"}},
      {"adr", {"context", "decision", "consequences"}},
      {"epic", {"goals", "stories_in_scope"}},
  };
  return table;
}

// The value's text form, "" for an empty value or a missing key.
std::string text_or_empty(const core::Metadata& meta, std::string_view key) {
  const auto it = meta.find(std::string(key));
  if (it == meta.end() || frontmatter::is_empty(*it)) return "";
  return util::yaml::text_form(*it);
}

// Stricter than contains(): a key that is present with an empty value counts as absent here.
bool has_value(const core::Metadata& meta, std::string_view key) {
  const auto it = meta.find(std::string(key));
  return it != meta.end() && !frontmatter::is_empty(*it);
}

}  // namespace

namespace detail {

bool is_text_file(const stdfs::path& path) {
  std::string probe;
  try {
    probe = util::fs::read_file_prefix(path, kTextProbeBytes);
  } catch (const std::exception&) {
    // An unreadable file counts as not text, so the walk passes over it instead of ending with an
    // error.
    return false;
  }
  return probe.find('\0') == std::string::npos;
}

frontmatter::Split split_frontmatter(std::string_view raw) {
  return frontmatter::split_frontmatter(raw, [](const util::yaml::YamlError& e) {
    specs_loader_logger().warning("malformed YAML frontmatter — indexing body only: %s", e.what());
  });
}

core::Metadata extract_template_sections(std::string_view body) {
  const auto h2 = sections::extract_h2_sections(body);
  core::Metadata result = core::empty_map();
  for (const auto& [heading, key] : H2_TO_METADATA) {
    const auto it = h2.find(std::string(heading));
    // A missing heading still writes its key, so the caller's merge replaces a front matter field
    // of that name too.
    result[std::string(key)] = it != h2.end() ? it->get<std::string>() : std::string();
  }
  // Preset to "" because the H3 pass below writes only the headings it finds, and does not run at
  // all when the "test scenarios" section is missing or empty.
  for (const auto& [heading, key] : TEST_SCENARIO_H3) result[std::string(key)] = "";
  const auto scenarios = h2.find("test scenarios");
  if (scenarios != h2.end() && !scenarios->get_ref<const std::string&>().empty()) {
    const auto h3 = sections::extract_h3_sections(scenarios->get_ref<const std::string&>());
    for (const auto& [heading, key] : TEST_SCENARIO_H3) {
      const auto it = h3.find(std::string(heading));
      if (it != h3.end()) result[std::string(key)] = *it;
    }
  }
  return result;
}

// Counts the required keys that hold text. An "adr" with context and decision filled but
// consequences blank has 2 of 3 and is "partial"; with 0 of 3 it is "non-compliant".
std::string compute_compliance(std::string_view kind, const core::Metadata& sections) {
  const auto& table = required_by_kind();
  const auto required = table.find(kind);
  if (required == table.end()) return "n/a";
  std::size_t present = 0;
  for (const auto key : required->second) {
    // Stripped first, so a section of nothing but whitespace does not count as present.
    if (!util::text::strip(text_or_empty(sections, key)).empty()) ++present;
  }
  if (present == required->second.size()) return "full";
  return present == 0 ? "non-compliant" : "partial";
}

// Takes the kind from the leading folder. With a source index beside the root, "acme/stories/a.md"
// is cut to "stories/a.md" and gives "story"; without the index the same path matches no prefix
// and gives "spec".
std::string infer_kind(const stdfs::path& path, const stdfs::path& root) {
  std::string relative = relative_slash_path(path, root);
  // In a staging tree every source converts into a folder of its own below the axis root (the
  // index "<axis>.sources.json" beside the root names them): a file's kind follows its place in
  // its source, so the source's folder is left out.
  std::error_code ignored;
  stdfs::path axis_root = root.lexically_normal();
  // A root written with a trailing slash has an empty last component after normalising; the parent
  // path is then the same folder without the slash, which the index name is built from.
  if (!axis_root.has_filename()) axis_root = axis_root.parent_path();
  const stdfs::path index = layout::staging_source_index_of(axis_root);
  // A file directly in the root has no slash and keeps its name. The error_code overload makes an
  // index that cannot be reached count as absent rather than throw.
  if (const auto slash = relative.find('/'); slash != std::string::npos && stdfs::is_regular_file(index, ignored)) {
    relative.erase(0, slash + 1);
  }
  for (const auto& [prefix, kind] : {std::pair<std::string_view, std::string_view>{"epics/", "epic"},
                                     {"stories/", "story"},
                                     {"adrs/", "adr"}}) {
    // rfind with position 0 tests the start only, so "docs/stories/a.md" does not become a story.
    if (relative.rfind(prefix, 0) == 0) return std::string(kind);
  }
  return "spec";
}

// Puts identifying lines above the body so that they are part of the indexed text: id "ADR-7" with
// title "Use queues" gives "# ADR-7 — Use queues". Fields without a value add no line.
std::string render_indexed_text(const core::Metadata& metadata, std::string_view body) {
  std::vector<std::string> header;
  if (has_value(metadata, "title")) {
    const auto id = metadata.find("id");
    const std::string id_text = id != metadata.end() ? util::yaml::text_form(*id) : "";
    header.push_back("# " + id_text + " — " + util::yaml::text_form(metadata.at("title")));
  }
  if (has_value(metadata, "epic")) header.push_back("Epic: " + util::yaml::text_form(metadata.at("epic")));
  if (has_value(metadata, "related_bugs"))
    header.push_back("Related bugs: " + frontmatter::joined_text(metadata.at("related_bugs")));
  if (has_value(metadata, "related_adrs"))
    header.push_back("Related ADRs: " + frontmatter::joined_text(metadata.at("related_adrs")));
  if (header.empty()) return std::string(body);
  return util::text::join(header, "\n") + "\n\n" + std::string(body);
}

}  // namespace detail

bool is_spec_file(const stdfs::path& path) {
  const std::string suffix = file_suffix(path.filename().native());
  // A suffix settles the matter by name alone; only files without one are opened and probed.
  if (!suffix.empty()) return util::text::py_lower(suffix) == ".md";
  return detail::is_text_file(path);
}

PathSequence iter_spec_files(const stdfs::path& source_dir, PathFilter path_filter, WalkedStatuses* walked) {
  return select_lazily(
      source_dir, "specs",
      {.selects = is_spec_file, .order = PathOrder::Text, .path_filter = std::move(path_filter), .statuses = walked});
}

core::Document parse_spec(const stdfs::path& path, const stdfs::path& root, const std::optional<util::fs::FileIdentity>& walked) {
  const std::string raw = read_source_text(path, {.latin1_fallback = true, .walked = walked});
  auto [meta, body] = detail::split_frontmatter(raw);

  // Tests for the key, not for a value: a source_file or kind that the front matter leaves empty
  // stays empty, and an empty kind is then graded "n/a".
  if (!meta.contains("source_file")) meta["source_file"] = path.lexically_relative(root).string();
  if (!meta.contains("kind")) meta["kind"] = detail::infer_kind(path, root);
  // A missing lifecycle goes in as a null value, so the field is set for every document.
  meta["lifecycle"] = config::lifecycle::normalize(meta.contains("lifecycle") ? meta["lifecycle"] : core::Value());
  const core::Metadata template_sections = detail::extract_template_sections(body);
  // The body wins over the front matter: a "context" field given there ends up "" when the body
  // has no such heading.
  for (auto it = template_sections.begin(); it != template_sections.end(); ++it) meta[it.key()] = it.value();
  // Must follow the merge above, since the required keys are looked up in meta itself.
  meta["template_compliance"] = detail::compute_compliance(text_or_empty(meta, "kind"), meta);

  // An empty id falls back to the path below the root, such as "stories/login.md", so moving such
  // a file changes its id.
  const std::string id = has_value(meta, "id") ? util::yaml::text_form(meta["id"]) : relative_slash_path(path, root);
  std::string text = detail::render_indexed_text(meta, body);
  return core::Document{id, std::move(text), frontmatter::flatten_metadata(meta)};
}

LazyDocuments load_specs(const stdfs::path& source_dir, PathFilter path_filter) {
  // source_dir is captured by value because the documents are read after this function has
  // returned. No file identity is passed, so parse_spec accepts whatever the path leads to by
  // then.
  return LazyDocuments(iter_spec_files(source_dir, std::move(path_filter)),
                       [source_dir](const stdfs::path& path) { return parse_spec(path, source_dir); });
}

}  // namespace tovik::ingestion::specs_loader
