/*
 * Turns JSON bug records into documents made of Markdown sections and flat metadata. load_bugs
 * joins the file walk to parse_bug lazily, so a file is opened when the consumer reaches it.
 * parse_bug decodes the record, settles the id, renders the text and then fills the metadata. Both
 * outputs read the list members through text_items, so they agree on what counts as empty and
 * refuse the same wrong types.
 */
#include "tovik/ingestion/bugs_loader.h"

#include <vector>

#include "tovik/core/errors.h"
#include "tovik/ingestion/frontmatter.h"
#include "tovik/util/json.h"
#include "tovik/util/text.h"
#include "tovik/util/yaml.h"

namespace tovik::ingestion::bugs_loader {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kListMembers[] = {"files_touched", "pattern_tags"};

// An absent key gives a shared null, so callers can test for emptiness without a separate presence
// check. The reference otherwise points into `record` and is valid only while that lives
// unchanged.
const core::Value& member(const core::Metadata& record, std::string_view key) {
  static const core::Value kMissing;
  const auto it = record.find(std::string(key));
  return it == record.end() ? kMissing : *it;
}

// "root_cause" -> "Root Cause".
std::string heading_of(std::string_view key) {
  std::string out(key);
  bool word_start = true;
  for (char& c : out) {
    // The underscore becomes a space first, so the test at the end of the step sees it and marks
    // the next letter as a word start. Capitals and letters inside a word stay as they are.
    if (c == '_') c = ' ';
    if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    word_start = c == ' ';
  }
  return out;
}

// The texts of a list member; a single text counts as a list of one.
std::vector<std::string> text_items(const core::Metadata& record, std::string_view key) {
  const core::Value& value = member(record, key);
  if (frontmatter::is_empty(value)) return {};
  // "ui" and ["ui"] therefore give the same result.
  if (value.is_string()) return {value.get<std::string>()};
  if (!value.is_array()) throw core::TypeError(std::string(key) + " must be a list of texts");
  std::vector<std::string> items;
  for (const auto& item : value) {
    if (!item.is_string())
      throw core::TypeError(std::string(key) + " must hold only texts, found " + util::json::py_repr(item));
    items.push_back(item.get<std::string>());
  }
  return items;
}

// Absent and null differ here: a missing title gives "", while an explicit null isn't text and
// throws.
std::string title_text(const core::Metadata& record) {
  const auto it = record.find("title");
  if (it == record.end()) return "";
  if (!it->is_string()) throw core::TypeError("title must be text, found " + util::json::py_repr(*it));
  return it->get<std::string>();
}

}  // namespace

namespace detail {

std::string render_indexed_text(std::string_view bug_id, const core::Metadata& record) {
  std::vector<std::string> blocks;
  blocks.push_back("# " + std::string(bug_id) + " — " + std::string(util::text::strip(title_text(record))));
  // Starts at 1 because entry 0 is the title, which the heading above has already used. Reordering
  // EMBEDDED_FIELDS would break this.
  for (std::size_t i = 1; i < EMBEDDED_FIELDS.size(); ++i) {
    const core::Value& value = member(record, EMBEDDED_FIELDS[i]);
    if (!frontmatter::is_empty(value))
      blocks.push_back("## " + heading_of(EMBEDDED_FIELDS[i]) + "\n" + util::yaml::text_form(value));
  }
  const auto tags = text_items(record, "pattern_tags");
  if (!tags.empty()) blocks.push_back("## Pattern Tags\n" + util::text::join(tags, ", "));
  const auto files = text_items(record, "files_touched");
  if (!files.empty()) {
    std::vector<std::string> lines;
    for (const auto& f : files) lines.push_back("- " + f);
    blocks.push_back("## Files Touched\n" + util::text::join(lines, "\n"));
  }
  return util::text::join(blocks, "\n\n");
}

}  // namespace detail

PathSequence iter_bug_files(const stdfs::path& source_dir, PathFilter path_filter, WalkedStatuses* walked) {
  SelectOptions options = with_suffix(".json", std::move(path_filter));
  // The walk fills this map as the sequence is read, so the map must outlive the returned
  // sequence.
  options.statuses = walked;
  return select_lazily(source_dir, "bugs", std::move(options));
}

core::Document parse_bug(const stdfs::path& path, const std::optional<util::fs::FileIdentity>& walked) {
  const core::Metadata record = util::json::loads_ordered(read_source_text(path, {.walked = walked}));
  // Comes before the lookups below, which expect an object.
  if (!record.is_object()) throw core::TypeError("a bug file must hold a JSON object: " + path.string());

  const core::Value& raw_id = member(record, "id");
  // Without a usable id the file name serves: "bugs/B-12.json" gives "B-12".
  const std::string id = frontmatter::is_empty(raw_id) ? path.stem().string() : util::yaml::text_form(raw_id);
  // Rendering also checks the title's type, so the title copied below is text or "".
  std::string text = detail::render_indexed_text(id, record);

  core::Metadata meta = core::empty_map();
  meta["kind"] = "bug";
  meta["bug_id"] = id;
  // Values keep their JSON type, so a number or an explicit null is copied as such; only an absent
  // key becomes "".
  for (const char* key : {"title", "severity", "epic", "status", "related_spec", "related_adr", "related_pr"})
    meta[key] = record.contains(key) ? record.at(key) : core::Value("");
  // ["a.c", "b.c"] is stored as the single text "a.c, b.c", and an empty list as "".
  for (const auto key : kListMembers) meta[std::string(key)] = util::text::join(text_items(record, key), ", ");
  for (const char* key : {"resolved", "resolved_by"}) meta[key] = record.contains(key) ? record.at(key) : core::Value("");
  return core::Document{id, std::move(text), std::move(meta)};
}

LazyDocuments load_bugs(const stdfs::path& source_dir, PathFilter path_filter) {
  // No walked identity is passed, so a file is read as it stands when its turn comes.
  return LazyDocuments(iter_bug_files(source_dir, std::move(path_filter)),
                       [](const stdfs::path& path) { return parse_bug(path); });
}

}  // namespace tovik::ingestion::bugs_loader
