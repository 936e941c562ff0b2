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
  const std::string text = gunzip(raw);
  core::ZoneBundle bundle;
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++number;
    if (line.empty()) throw PayloadError(line_error(number, "blank line"));
    core::Value row;
    try {
      row = util::json::loads_ordered(line);
    } catch (const util::json::JsonError& e) {
      throw PayloadError(line_error(number, e.what()));
    }
    if (!row.is_object()) throw PayloadError(line_error(number, "not a JSON object"));
    for (const char* key : {"id", "e", "d", "m"}) {
      if (!row.contains(key)) throw PayloadError(line_error(number, std::string("no \"") + key + "\""));
    }
    if (!row["id"].is_string() || !row["d"].is_string() || !row["e"].is_array() || !row["m"].is_object()) {
      throw PayloadError(line_error(number, "\"id\" and \"d\" must be text, \"e\" an array, \"m\" an object"));
    }
    core::Vector vector;
    vector.reserve(row["e"].size());
    for (const auto& element : row["e"]) {
      if (!element.is_number()) throw PayloadError(line_error(number, "\"e\" holds a value that is not a number"));
      vector.push_back(element.get<float>());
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
  }
  return bundle;
}

}  // namespace tovik::snapshot
