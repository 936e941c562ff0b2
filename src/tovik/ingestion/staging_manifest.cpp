#include "tovik/ingestion/staging_manifest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "tovik/core/models.h"
#include "tovik/util/json.h"

namespace tovik::ingestion::manifest {
namespace {

// Parser events of a staging manifest in the shape its save writes
// ({"files": {path: {"doc_id", "sig", "stat" strings}}, "version": 2}),
// gathered straight into RecordedFile records without building the
// JSON tree. Anything else stops it, and the caller reads the manifest the
// general way.
class StagingEntriesReader {
 public:
  using J = nlohmann::json;

  // A saved entry takes more bytes than this, so the records seldom move while they are gathered.
  static constexpr std::size_t kEntryBytes = 128;

  explicit StagingEntriesReader(std::size_t text_size) { files_.reserve(text_size / kEntryBytes); }

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(J::number_integer_t v) { return version_value(v == STAGING_MANIFEST_VERSION); }
  bool number_unsigned(J::number_unsigned_t v) { return version_value(v == STAGING_MANIFEST_VERSION); }
  bool number_float(J::number_float_t, const J::string_t&) { return false; }
  bool binary(J::binary_t&) { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool start_object(std::size_t) {
    if (depth_ == 0 || (depth_ == 1 && top_key_ == "files") || depth_ == 2) {
      if (depth_ == 2) files_.back().is_object = true;
      ++depth_;
      return true;
    }
    return false;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool key(J::string_t& k) {
    if (depth_ == 1) {
      top_key_ = std::move(k);
      bool& seen = top_key_ == "files" ? seen_files_ : seen_version_;
      if ((top_key_ != "files" && top_key_ != "version") || seen) return false;
      seen = true;
      return true;
    }
    if (depth_ == 2) {
      files_.push_back(RecordedFile{.relative = std::move(k)});
      return true;
    }
    member_ = files_.back().member(k);
    return member_ != nullptr && !member_->has_value();
  }
  bool string(J::string_t& v) {
    if (depth_ != 3) return false;
    *member_ = std::move(v);
    return true;
  }

  // The records, when the whole text was of the expected shape.
  std::optional<std::vector<RecordedFile>> take() {
    if (!seen_files_ || !seen_version_ || !version_matches_) return std::nullopt;
    return std::move(files_);
  }

 private:
  bool version_value(bool matches) {
    if (depth_ != 1 || top_key_ != "version") return false;
    version_matches_ = matches;
    return true;
  }

  int depth_ = 0;
  std::string top_key_;
  bool seen_files_ = false;
  bool seen_version_ = false;
  bool version_matches_ = false;
  std::vector<RecordedFile> files_;
  std::optional<std::string>* member_ = nullptr;
};

}  // namespace

std::optional<std::string>* RecordedFile::member(std::string_view name) {
  if (name == "sig") return &sig;
  if (name == "doc_id") return &doc_id;
  if (name == "stat") return &stat;
  return nullptr;
}

RecordedFiles::RecordedFiles(std::vector<RecordedFile> recorded) : files(std::move(recorded)) {
  by_path.reserve(files.size());
  for (const auto& file : files) by_path.emplace(file.relative, &file);
}

std::string encode_staging_manifest(const std::vector<StagingEntry>& entries) {
  std::vector<const StagingEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const StagingEntry* a, const StagingEntry* b) { return a->relative < b->relative; });
  // A later entry for the same path wins, as it would in a JSON object.
  std::string text = "{\n  \"files\": {";
  text.reserve(entries.size() * 200 + 64);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1]->relative == sorted[i]->relative) continue;
    const StagingEntry& e = *sorted[i];
    text.append(text.back() == '{' ? "\n    " : ",\n    ");
    util::json::append_string(text, e.relative);
    text.append(": {\n      \"doc_id\": ");
    util::json::append_string(text, e.doc_id);
    text.append(",\n      \"sig\": ");
    util::json::append_string(text, e.sig);
    text.append(",\n      \"stat\": ");
    util::json::append_string(text, e.stat);
    text.append("\n    }");
  }
  text += sorted.empty() ? "}" : "\n  }";
  text += ",\n  \"version\": " + std::to_string(STAGING_MANIFEST_VERSION) + "\n}";
  return text;
}

std::optional<std::vector<RecordedFile>> detail::read_saved_staging_entries(std::string_view text) {
  // A saved manifest is read on every run of a staging axis and may list a hundred thousand
  // files: its own layout is read directly, several times faster than through a JSON parser.
  std::size_t at = 0;
  const auto take = [&](std::string_view literal) {
    if (text.substr(at, literal.size()) != literal) return false;
    at += literal.size();
    return true;
  };
  // The rest of a string whose opening quote was taken: printable ASCII, nothing escaped.
  const auto rest_of_string = [&](std::string_view& out) {
    for (const std::size_t start = at; at < text.size(); ++at) {
      const char c = text[at];
      if (c == '"') {
        out = text.substr(start, at++ - start);
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    return false;
  };
  std::vector<RecordedFile> files;
  files.reserve(text.size() / 160);
  if (!take("{\n  \"files\": {")) return std::nullopt;
  if (!take("}")) {
    do {
      std::string_view key;
      if (!take("\n    \"") || !rest_of_string(key) || !take(": {")) return std::nullopt;
      RecordedFile file{.relative = std::string(key), .is_object = true};
      if (!take("}")) {
        do {
          std::string_view name, value;
          if (!take("\n      \"") || !rest_of_string(name) || !take(": \"") || !rest_of_string(value)) {
            return std::nullopt;
          }
          std::optional<std::string>* slot = file.member(name);
          if (slot == nullptr || slot->has_value()) return std::nullopt;
          *slot = std::string(value);
        } while (take(","));
        if (!take("\n    }")) return std::nullopt;
      }
      files.push_back(std::move(file));
    } while (take(","));
    if (!take("\n  }")) return std::nullopt;
  }
  if (!take(",\n  \"version\": " + std::to_string(STAGING_MANIFEST_VERSION) + "\n}") || at != text.size()) {
    return std::nullopt;
  }
  return files;
}

RecordedFiles detail::decode_staging_manifest_as_json(std::string_view text) {
  core::Metadata data;
  try {
    data = util::json::loads_ordered(text);
  } catch (const util::json::JsonError& e) {
    throw ManifestError(e.what());
  }
  if (!data.is_object() || !data.contains("version") || !core::values_equal(data["version"], STAGING_MANIFEST_VERSION)) {
    return {};
  }
  const auto files = data.find("files");
  if (files == data.end() || !files->is_object()) return {};
  std::vector<RecordedFile> recorded;
  recorded.reserve(files->size());
  for (auto it = files->begin(); it != files->end(); ++it) {
    RecordedFile file{.relative = it.key(), .is_object = it->is_object()};
    if (file.is_object) {
      for (auto member = it->begin(); member != it->end(); ++member) {
        if (auto* slot = file.member(member.key()); slot && member->is_string()) *slot = member->get<std::string>();
      }
    }
    recorded.push_back(std::move(file));
  }
  return RecordedFiles(std::move(recorded));
}

RecordedFiles decode_staging_manifest(std::string_view text) {
  // Whether no path comes twice: the fallback alone knows which place and value such a path keeps.
  const auto unique = [](const RecordedFiles& read) { return read.by_path.size() == read.files.size(); };
  if (auto files = detail::read_saved_staging_entries(text)) {
    RecordedFiles read(std::move(*files));
    if (unique(read)) return read;
  }
  // The saved shape written with escapes (names in other scripts); JSON's parser skips a
  // byte-order mark that the general reader refuses, so such text goes to the fallback.
  if (!text.starts_with("\xEF\xBB\xBF")) {
    StagingEntriesReader reader(text.size());
    bool read = false;
    try {
      read = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception&) {
    }
    if (read) {
      if (auto files = reader.take()) {
        RecordedFiles read_files(std::move(*files));
        if (unique(read_files)) return read_files;
      }
    }
  }
  return detail::decode_staging_manifest_as_json(text);
}

}  // namespace tovik::ingestion::manifest
