#include "tovik/snapshot/vector_payload.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/gzip.h"
#include "tovik/util/json.h"

namespace tovik::snapshot {
namespace {

// Shortest text that reads back as the same 32-bit value.
void append_float(std::string& out, float value) {
  if (!std::isfinite(value)) throw PayloadError("a vector holds a value that is not finite");
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Length of the JSON number at the start of `text`, or 0 when there is none.
std::size_t json_number_length(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// The end of the JSON string that starts at `at` (one past its closing quote), or npos.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the JSON value that starts at `at`, found without parsing it; npos when unsure.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return string_end(text, at);
  if (text[at] != '{' && text[at] != '[') {
    std::size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return i;
  }
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == std::string_view::npos) return i;
      --i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
  return i;
}

// The rows this codec writes, read quickly: the top-level "e" array is read
// number by number, the rest of the line parsed as JSON with "e" emptied.
// False whenever the line is anything else; the caller then parses it whole.
bool parse_row_fast(std::string_view line, core::Value& row, core::Vector& vector) {
  std::size_t i = skip_blanks(line, 0);
  if (i >= line.size() || line[i] != '{') return false;
  ++i;
  std::size_t e_begin = 0, e_end = 0;
  while (true) {
    i = skip_blanks(line, i);
    if (i >= line.size() || line[i] != '"') return false;
    const std::size_t key_end = string_end(line, i);
    if (key_end == std::string_view::npos) return false;
    const std::string_view key = line.substr(i + 1, key_end - i - 2);
    i = skip_blanks(line, key_end);
    if (i >= line.size() || line[i] != ':') return false;
    i = skip_blanks(line, i + 1);
    if (key == "e" && i < line.size() && line[i] == '[') {
      if (e_end != 0) return false;
      e_begin = i;
      vector.clear();
      i = skip_blanks(line, i + 1);
      if (i < line.size() && line[i] == ']') return false;  // an empty vector: let the full parser report it
      while (true) {
        const std::size_t length = json_number_length(line.substr(i));
        float value = 0;
        if (length == 0 || std::from_chars(line.data() + i, line.data() + i + length, value).ec != std::errc() ||
            !std::isfinite(value)) {
          return false;
        }
        vector.push_back(value);
        i = skip_blanks(line, i + length);
        if (i < line.size() && line[i] == ',') {
          i = skip_blanks(line, i + 1);
          continue;
        }
        if (i < line.size() && line[i] == ']') break;
        return false;
      }
      e_end = ++i;
    } else {
      i = value_end(line, i);
      if (i == std::string_view::npos) return false;
    }
    i = skip_blanks(line, i);
    if (i < line.size() && line[i] == ',') {
      ++i;
      continue;
    }
    if (i < line.size() && line[i] == '}') break;
    return false;
  }
  if (e_end == 0) return false;
  std::string rest;
  rest.reserve(line.size() - (e_end - e_begin) + 2);
  rest.append(line.substr(0, e_begin)).append("[]").append(line.substr(e_end));
  try {
    row = util::json::loads_ordered(rest);
  } catch (const util::json::JsonError&) {
    return false;
  }
  return row.is_object();
}

std::string line_error(std::size_t line, const std::string& why) {
  return "vector payload line " + std::to_string(line) + ": " + why;
}

}  // namespace

std::string encode_vector_payload(const core::ZoneBundle& bundle) {
  const std::size_t rows = bundle.ids.size();
  if (bundle.embeddings.size() != rows || bundle.documents.size() != rows || bundle.metadatas.size() != rows) {
    throw PayloadError("zone export lists differ in length");
  }
  GzipWriter gzip;
  std::string line;
  for (std::size_t i = 0; i < rows; ++i) {
    line.clear();
    line += "{\"id\": ";
    line += util::json::dumps(core::Value(bundle.ids[i]));
    line += ", \"e\": [";
    const core::Vector& vector = bundle.embeddings[i];
    for (std::size_t j = 0; j < vector.size(); ++j) {
      if (j) line += ", ";
      append_float(line, vector[j]);
    }
    line += "], \"d\": ";
    line += util::json::dumps(core::Value(bundle.documents[i]));
    line += ", \"m\": ";
    line += util::json::dumps(bundle.metadatas[i]);
    line += "}\n";
    gzip.write(line);
  }
  return gzip.finish();
}

core::ZoneBundle decode_vector_payload(std::string_view raw) {
  if (raw.empty()) throw PayloadError("vector payload is empty");
  core::ZoneBundle bundle;
  std::size_t number = 0;
  gunzip_lines(raw, [&](std::string_view line) {
    ++number;
    if (line.empty()) throw PayloadError(line_error(number, "blank line"));
    core::Value row;
    core::Vector vector;
    if (!parse_row_fast(line, row, vector)) {
      try {
        row = util::json::loads_ordered(line);
      } catch (const util::json::JsonError& e) {
        throw PayloadError(line_error(number, e.what()));
      }
      if (!row.is_object()) throw PayloadError(line_error(number, "not a JSON object"));
      vector.clear();
      if (row.contains("e") && row["e"].is_array()) {
        vector.reserve(row["e"].size());
        for (const auto& element : row["e"]) {
          if (!element.is_number()) throw PayloadError(line_error(number, "\"e\" holds a value that is not a number"));
          vector.push_back(element.get<float>());
        }
      }
    }
    for (const char* key : {"id", "e", "d", "m"}) {
      if (!row.contains(key)) throw PayloadError(line_error(number, std::string("no \"") + key + "\""));
    }
    if (!row["id"].is_string() || !row["d"].is_string() || !row["e"].is_array() || !row["m"].is_object()) {
      throw PayloadError(line_error(number, "\"id\" and \"d\" must be text, \"e\" an array, \"m\" an object"));
    }
    if (vector.empty()) throw PayloadError(line_error(number, "\"e\" is empty"));
    if (!bundle.embeddings.empty() && vector.size() != bundle.embeddings.front().size()) {
      throw PayloadError(line_error(number, "vector width " + std::to_string(vector.size()) + " differs from " +
                                                std::to_string(bundle.embeddings.front().size())));
    }
    bundle.ids.push_back(row["id"].get<std::string>());
    bundle.embeddings.push_back(std::move(vector));
    bundle.documents.push_back(row["d"].get<std::string>());
    bundle.metadatas.push_back(std::move(row["m"]));
  });
  return bundle;
}

}  // namespace tovik::snapshot
