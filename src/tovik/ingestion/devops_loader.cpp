/*
 * Turns Markdown work items into Documents whose text opens with header lines taken from the front
 * matter, so that title, type, state, parent and assignee can be searched along with the body.
 * Files are listed lazily, and each is then read, split into metadata and body, given an id,
 * rendered and flattened. load_devops runs the whole chain for a folder.
 */
#include "tovik/ingestion/devops_loader.h"

#include "tovik/util/text.h"
#include "tovik/util/yaml.h"

namespace tovik::ingestion::devops_loader {

namespace stdfs = std::filesystem;

namespace {

// Three UTF-8 bytes, matched and removed as a unit so that no character is cut.
constexpr std::string_view kEmDash = "\xE2\x80\x94";

// The value of `key` when it is not empty, as header text.
std::string header_value(const core::Metadata& meta, std::string_view key) {
  const auto it = meta.find(std::string(key));
  if (it == meta.end() || frontmatter::is_empty(*it)) return "";
  return frontmatter::joined_text(*it);
}

// Python's line.strip(" —"): blanks and em dashes off both ends.
std::string_view strip_blanks_and_dashes(std::string_view line) {
  // Blanks and dashes can alternate, so passes repeat until one removes nothing. "Login — " loses
  // its last blank and the dash in the first pass and the remaining blank in the second; the third
  // ends the loop.
  for (bool changed = true; changed;) {
    changed = false;
    if (line.starts_with(' ')) line.remove_prefix(1), changed = true;
    if (line.starts_with(kEmDash)) line.remove_prefix(kEmDash.size()), changed = true;
    if (line.ends_with(' ')) line.remove_suffix(1), changed = true;
    if (line.ends_with(kEmDash)) line.remove_suffix(kEmDash.size()), changed = true;
  }
  return line;
}

}  // namespace

namespace detail {

frontmatter::Split split_frontmatter(std::string_view raw) { return frontmatter::split_frontmatter(raw); }

std::string render_indexed_text(const core::Metadata& metadata, std::string_view body) {
  std::vector<std::string> header;
  if (const std::string title = header_value(metadata, "title"); !title.empty()) {
    const auto id = metadata.find("id");
    const std::string id_text = id != metadata.end() ? util::yaml::text_form(*id) : "";
    // The line starts with "#", so only its end can be trimmed: id 12 with title "Login —" gives
    // "# 12 — Login".
    header.emplace_back(strip_blanks_and_dashes("# " + id_text + " — " + title));
  }
  if (const std::string type = header_value(metadata, "work_item_type"); !type.empty()) {
    // The state is shown only beside a type; without a type it adds no line.
    const std::string state = header_value(metadata, "state");
    header.push_back("Type: " + type + (state.empty() ? "" : " | State: " + state));
  }
  if (const std::string parent = header_value(metadata, "parent_title"); !parent.empty())
    header.push_back("Parent: " + parent);
  if (const std::string assignee = header_value(metadata, "assigned_to"); !assignee.empty())
    header.push_back("Assigned to: " + assignee);
  // Without header lines the body is returned exactly as it is; otherwise the joined text is
  // stripped at both ends.
  if (header.empty()) return std::string(body);
  return std::string(util::text::strip(util::text::join(header, "\n") + "\n\n" + std::string(body)));
}

}  // namespace detail

PathSequence iter_devops_files(const stdfs::path& source_dir, PathFilter path_filter, WalkedStatuses* walked) {
  SelectOptions options = with_suffix(".md", std::move(path_filter));
  // Only the pointer is handed on and the walk is lazy, so the map must outlive the returned
  // sequence.
  options.statuses = walked;
  return select_lazily(source_dir, "devops", std::move(options));
}

core::Document parse_devops(const stdfs::path& path, const stdfs::path& root, const std::optional<util::fs::FileIdentity>& walked) {
  // No YAML error handler is passed, so malformed front matter throws here.
  auto [meta, body] = detail::split_frontmatter(read_source_text(path, {.walked = walked}));
  const std::string relative = path.lexically_relative(root).string();
  // A source_file already in the front matter wins, even when empty, whereas an empty id below
  // counts as missing.
  if (!meta.contains("source_file")) meta["source_file"] = relative;
  const auto id_it = meta.find("id");
  const std::string id =
      id_it == meta.end() || frontmatter::is_empty(*id_it) ? relative : util::yaml::text_form(*id_it);
  std::string text = detail::render_indexed_text(meta, body);
  return core::Document{id, std::move(text), frontmatter::flatten_metadata(meta)};
}

std::vector<core::Document> load_devops(const stdfs::path& source_dir, PathFilter path_filter) {
  std::vector<core::Document> docs;
  for (const auto& path : iter_devops_files(source_dir, std::move(path_filter)).rest())
    docs.push_back(parse_devops(path, source_dir));
  return docs;
}

}  // namespace tovik::ingestion::devops_loader
