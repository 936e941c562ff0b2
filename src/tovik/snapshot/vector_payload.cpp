#include "tovik/snapshot/vector_payload.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/limits.h"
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

// Powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Whether `f`, the double `d` rounded to float, came from a tie: then rounding
// twice (decimal to double to float) may differ from rounding once. A tie lies
// exactly halfway between two floats, so the bits of `d` below a float's
// precision are a one and then zeros; that is only worth confirming then.
bool tie_to_float(double d, float f) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  constexpr std::uint64_t kBelowFloat = (std::uint64_t{1} << 29) - 1;  // 52 - 23 bits a float lacks
  if ((bits & kBelowFloat) != (std::uint64_t{1} << 28) && std::fabs(f) >= 1.2e-38f) return false;
  const double below = std::nextafter(f, -INFINITY), above = std::nextafter(f, INFINITY);
  return d != static_cast<double>(f) &&
         (d == (static_cast<double>(f) + below) / 2 || d == (static_cast<double>(f) + above) / 2);
}

// Reads the JSON number at the start of `text` as the float nearest to it;
// returns its length, or 0 when there is no JSON number there or its value is
// not a finite float. Numbers of up to 19 significant digits with small
// exponents (what the encoder writes) are converted exactly in one pass; the
// rest by std::from_chars.
std::size_t read_json_float(std::string_view text, float& value) {
  std::size_t i = 0;
  std::uint64_t mantissa = 0;
  int digits = 0;     // significant digits in the mantissa
  int exponent = 0;   // of ten
  bool exact = true;  // the mantissa holds every digit
  const auto take = [&](bool fraction) {
    const std::size_t from = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (mantissa == 0 && text[i] == '0') {
        if (fraction) --exponent;
        continue;
      }
      if (digits < 19) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(text[i] - '0');
        ++digits;
        if (fraction) --exponent;
      } else {
        exact = false;
        if (!fraction) ++exponent;
      }
    }
    return i > from;
  };
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!take(false)) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!take(true)) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool down = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t from = i;
    int written = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) written = std::min(written * 10 + (text[i] - '0'), 100000);
    if (i == from) return 0;
    exponent += down ? -written : written;
  }
  bool fast = exact && mantissa <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22;
  if (fast) {
    const double magnitude = static_cast<double>(mantissa);
    const double d = exponent < 0 ? magnitude / kExactPowers[-exponent] : magnitude * kExactPowers[exponent];
    value = static_cast<float>(negative ? -d : d);
    fast = !tie_to_float(negative ? -d : d, value);
  }
  if (!fast && std::from_chars(text.data(), text.data() + i, value).ec != std::errc()) return 0;
  return std::isfinite(value) ? i : 0;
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
        float value = 0;
        const std::size_t length = read_json_float(line.substr(i), value);
        if (length == 0) return false;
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

// A chunk id the store can keep and list: not empty, no control characters.
bool is_storable_chunk_id(std::string_view id) {
  return !id.empty() && std::none_of(id.begin(), id.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

VectorPayloadEncoder::VectorPayloadEncoder(std::function<void(std::string_view)> sink) : gzip_(std::move(sink)) {}

void VectorPayloadEncoder::add(const core::ZoneRow& row) {
  line_.clear();
  line_ += "{\"id\": ";
  line_ += util::json::dumps(core::Value(row.id));
  line_ += ", \"e\": [";
  for (std::size_t j = 0; j < row.embedding.size(); ++j) {
    if (j) line_ += ", ";
    append_float(line_, row.embedding[j]);
  }
  line_ += "], \"d\": ";
  line_ += util::json::dumps(core::Value(row.document));
  line_ += ", \"m\": ";
  line_ += util::json::dumps(row.metadata);
  line_ += "}\n";
  content_.update(line_);
  gzip_.write(line_);
}

std::string VectorPayloadEncoder::finish() {
  gzip_.finish();
  return content_.hex();
}

std::string encode_vector_payload(const core::ZoneBundle& bundle) {
  const std::size_t rows = bundle.ids.size();
  if (bundle.embeddings.size() != rows || bundle.documents.size() != rows || bundle.metadatas.size() != rows) {
    throw PayloadError("zone export lists differ in length");
  }
  std::string out;
  VectorPayloadEncoder encoder([&out](std::string_view bytes) { out.append(bytes); });
  for (std::size_t i = 0; i < rows; ++i) {
    encoder.add({bundle.ids[i], bundle.embeddings[i], bundle.documents[i], bundle.metadatas[i]});
  }
  encoder.finish();
  return out;
}

namespace {

// The row a payload line holds, with every check that needs no other line. Throws PayloadError
// naming line `number`.
core::ZoneRow row_of_line(std::string_view line, std::size_t number) {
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
        const float value = element.get<float>();
        if (!std::isfinite(value)) throw PayloadError(line_error(number, "\"e\" holds a value beyond 32-bit floats"));
        vector.push_back(value);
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
  // The checks an ingest makes of its ids, so no restored row becomes one the store cannot delete.
  const core::Value& doc_id = row["m"].contains("doc_id") ? row["m"]["doc_id"] : core::Value();
  if (!doc_id.is_string() || !core::is_valid_doc_id(doc_id.get_ref<const std::string&>())) {
    throw PayloadError(line_error(number, "\"m\" needs a \"doc_id\" of 1-256 characters without control characters"));
  }
  if (!is_storable_chunk_id(row["id"].get_ref<const std::string&>())) {
    throw PayloadError(line_error(number, "\"id\" must be text without control characters"));
  }
  core::ZoneRow out;
  out.id = row["id"].get<std::string>();
  out.embedding = std::move(vector);
  out.document = row["d"].get<std::string>();
  out.metadata = std::move(row["m"]);
  return out;
}

// Lines a parser takes at once, and batches parsed ahead of the reader per parser.
constexpr std::size_t kLinesPerBatch = 64;
constexpr std::size_t kBatchesAheadPerParser = 4;

}  // namespace

// Parsers on threads of their own: each takes the next batch of lines from the source (one at a
// time, in order), parses it, and leaves it for the reader, which takes the batches in order.
struct VectorPayloadReader::Ahead {
  struct Batch {
    std::vector<core::ZoneRow> rows;
    std::size_t first_line = 0;
    std::exception_ptr error;  // after `rows`: the line that failed, or the source's failure
    bool last = false;         // nothing comes after this batch
  };

  Ahead(LineSource& lines, unsigned parsers) : source(lines), window(parsers * kBatchesAheadPerParser) {
    for (unsigned i = 0; i < parsers; ++i) threads.emplace_back([this] { parse(); });
  }
  ~Ahead() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    for (auto& thread : threads) thread.join();
  }

  void parse() {
    std::vector<std::string> lines;
    for (;;) {
      Batch batch;
      std::size_t sequence = 0;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return stopping || ended || taken < given + window; });
        if (stopping || ended) return;
        sequence = taken++;
        batch.first_line = next_line;
        lines.clear();
        // The source is read by one parser at a time, so its lines keep their order.
        try {
          std::string line;
          while (lines.size() < kLinesPerBatch && source.next(line)) lines.push_back(std::move(line));
          ended = lines.size() < kLinesPerBatch;
        } catch (...) {
          batch.error = std::current_exception();
          ended = true;
        }
        batch.last = ended;
        next_line += lines.size();
      }
      std::exception_ptr failed_line;
      for (std::size_t i = 0; i < lines.size() && !failed_line; ++i) {
        try {
          batch.rows.push_back(row_of_line(lines[i], batch.first_line + i));
        } catch (...) {
          failed_line = std::current_exception();
        }
      }
      if (failed_line) {
        batch.error = failed_line;
        batch.last = true;
      }
      {
        std::lock_guard lock(mutex);
        done.emplace(sequence, std::move(batch));
      }
      changed.notify_all();
    }
  }

  // The next batch in order; waits for it.
  Batch next_batch() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return done.count(given) > 0; });
    auto found = done.find(given);
    Batch batch = std::move(found->second);
    done.erase(found);
    ++given;
    lock.unlock();
    changed.notify_all();
    return batch;
  }

  LineSource& source;
  const std::size_t window;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t taken = 0;      // batches taken by parsers
  std::size_t given = 0;      // batches handed to the reader
  std::size_t next_line = 1;  // the number of the next line the source gives
  bool ended = false;         // the source has no more lines, or failed
  bool stopping = false;
  std::map<std::size_t, Batch> done;
  std::vector<std::thread> threads;
  // The reader's side.
  Batch current;
  std::size_t position = 0;
  bool started = false;
};

VectorPayloadReader::VectorPayloadReader(LineSource& lines, unsigned parsers) : lines_(lines) {
  if (parsers > 1) ahead_ = std::make_unique<Ahead>(lines, parsers);
}

VectorPayloadReader::~VectorPayloadReader() = default;

bool VectorPayloadReader::next(core::ZoneRow& out) {
  std::size_t number = 0;
  if (!ahead_) {
    if (!lines_.next(line_)) return false;
    number = ++rows_;
    out = row_of_line(line_, number);
  } else {
    Ahead& a = *ahead_;
    while (!a.started || a.position == a.current.rows.size()) {
      if (a.started && a.current.last) {
        if (a.current.error) std::rethrow_exception(a.current.error);
        return false;
      }
      a.current = a.next_batch();
      a.position = 0;
      a.started = true;
    }
    number = a.current.first_line + a.position;
    out = std::move(a.current.rows[a.position++]);
    rows_ = number;
  }
  if (width_ == 0) width_ = out.embedding.size();
  if (out.embedding.size() != width_) {
    throw PayloadError(line_error(number, "vector width " + std::to_string(out.embedding.size()) + " differs from " +
                                              std::to_string(width_)));
  }
  return true;
}

core::ZoneBundle decode_vector_payload(std::string_view raw) {
  if (raw.empty()) throw PayloadError("vector payload is empty");
  GzipLineReader lines = GzipLineReader::from_memory(raw, max_unpacked_bytes(raw.size()), MAX_LINE_BYTES);
  VectorPayloadReader reader(lines);
  core::ZoneBundle bundle;
  core::ZoneRow row;
  while (reader.next(row)) {
    bundle.ids.push_back(std::move(row.id));
    bundle.embeddings.push_back(std::move(row.embedding));
    bundle.documents.push_back(std::move(row.document));
    bundle.metadatas.push_back(std::move(row.metadata));
  }
  return bundle;
}

}  // namespace tovik::snapshot
