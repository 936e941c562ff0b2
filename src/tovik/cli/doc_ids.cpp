#include "tovik/cli/doc_ids.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "tovik/cli/path_filter.h"
#include "tovik/util/fs.h"
#include "tovik/util/json.h"
#include "tovik/util/text.h"
#include "tovik/util/yaml.h"

namespace tovik::cli {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kBom = "\xef\xbb\xbf";

// The file as UTF-8 text without a byte-order mark; throws when it is not UTF-8.
std::string read_utf8(const stdfs::path& path) {
  std::string bytes = util::fs::read_file(path);
  if (!util::text::is_valid_utf8(bytes)) {
    throw std::runtime_error("'utf-8' codec can't decode " + path.string());
  }
  if (std::string_view(bytes).substr(0, kBom.size()) == kBom) bytes.erase(0, kBom.size());
  return bytes;
}

// Python's str() of a loaded YAML or JSON value; dates in their ISO form.
std::string text_form(const nlohmann::ordered_json& value) {
  if (util::yaml::temporal_kind(value)) return util::yaml::temporal_text(value);
  return util::json::py_str(value);
}

// The block between "---\n" on the first line and the next line that is
// exactly "---" followed by a line feed, or nothing.
std::optional<std::string_view> front_matter(std::string_view text) {
  if (text.substr(0, 4) != "---\n") return std::nullopt;
  const auto close = text.find("\n---\n", 4);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(4, close + 1 - 4);
}

}  // namespace

PathFilter _both(PathFilter first, PathFilter second) {
  if (!second) return first;
  return [first = std::move(first), second = std::move(second)](const stdfs::path& p) {
    return first(p) && second(p);
  };
}

std::string _bugs_doc_id(const stdfs::path& path, const stdfs::path&) {
  const nlohmann::json record = util::json::loads(util::fs::read_file(path), {.refuse_bom = false});
  if (!record.is_object()) throw std::runtime_error("bug record is not a JSON object: " + path.string());
  if (record.contains("id") && util::json::py_truthy(record["id"])) return util::json::py_str(record["id"]);
  return path.stem().string();
}

std::string _devops_doc_id(const stdfs::path& path, const stdfs::path& root) {
  const std::string text = util::text::universal_newlines(read_utf8(path));
  if (const auto block = front_matter(text)) {
    try {
      const nlohmann::ordered_json meta = util::yaml::safe_load(*block);
      if (meta.is_object() && meta.contains("id")) {
        const auto& id = meta["id"];
        if (util::yaml::temporal_kind(id) || util::json::py_truthy(id)) return text_form(id);
      }
    } catch (const std::exception&) {
      // A malformed front matter falls back to the path, as the reader does.
    }
  }
  return path.lexically_relative(root).generic_string();
}

}  // namespace tovik::cli
