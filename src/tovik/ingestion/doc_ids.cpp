#include "tovik/ingestion/doc_ids.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "tovik/ingestion/frontmatter.h"
#include "tovik/ingestion/source_files.h"
#include "tovik/ingestion/specs_loader.h"
#include "tovik/util/json.h"
#include "tovik/util/yaml.h"

namespace tovik::ingestion {
namespace {

namespace stdfs = std::filesystem;

// The block between "---\n" on the first line and the next line that is
// exactly "---" followed by a line feed, or nothing.
std::optional<std::string_view> front_matter(std::string_view text) {
  if (text.substr(0, 4) != "---\n") return std::nullopt;
  const auto close = text.find("\n---\n", 4);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(4, close + 1 - 4);
}

}  // namespace

std::string specs_doc_id(const stdfs::path& path, const stdfs::path& root) {
  return specs_loader::parse_spec(path, root).id;
}

std::string bugs_doc_id(const stdfs::path& path, const stdfs::path&) {
  // The text the bugs loader reads: a file written as UTF-16 gives its id too.
  const nlohmann::json record = util::json::loads(read_source_text(path), {.refuse_bom = false});
  if (!record.is_object()) throw std::runtime_error("bug record is not a JSON object: " + path.string());
  if (record.contains("id") && util::json::py_truthy(record["id"])) return util::json::py_str(record["id"]);
  return path.stem().string();
}

std::string devops_doc_id(const stdfs::path& path, const stdfs::path& root) {
  const std::string text = read_source_text(path);
  if (const auto block = front_matter(text)) {
    try {
      const nlohmann::ordered_json meta = util::yaml::safe_load(*block);
      if (meta.is_object() && meta.contains("id") && !frontmatter::is_empty(meta["id"])) {
        return util::yaml::text_form(meta["id"]);
      }
    } catch (const std::exception&) {
      // A malformed front matter falls back to the path, as the reader does.
    }
  }
  return path.lexically_relative(root).generic_string();
}

}  // namespace tovik::ingestion
