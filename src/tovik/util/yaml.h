#pragma once
// Safe YAML loading with YAML 1.1 implicit typing of plain scalars.
//
// Only plain data comes out: maps, lists, text, integers, reals, booleans, null,
// and dates and timestamps. Tags that would build anything else are refused, and
// the expansion of aliases is bounded, so hostile front matter cannot run code or
// exhaust memory.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tovik::util::yaml {

// The parser rejected the text, or the text asked for something a safe loader
// refuses (an unknown tag, a recursive alias, too large an expansion).
class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LoadLimits {
  // Nodes in the loaded value, counting every copy an alias makes.
  std::size_t max_nodes = 100000;
};

// Loads exactly one YAML document (an empty text gives null).
//
// Plain scalars resolve by YAML 1.1 rules: yes/no/on/off/true/false in their three
// spellings are booleans; integers take the 0b, 0x and leading-0 octal forms,
// underscores and base-60 (1:20); reals need a dot (1.5, 1.0e+3, .inf, .nan);
// ~, null and an empty value are null; YYYY-MM-DD is a date and the YAML 1.1
// timestamp form a timestamp. Quoted scalars stay text. Keys of a map that are not
// text become their text form; merge keys (<<) are applied. Integers outside the
// 64-bit range are kept as their decimal text.
nlohmann::ordered_json safe_load(std::string_view text, const LoadLimits& limits = {});

// Dates and timestamps have no JSON type: they travel as a binary JSON value
// whose subtype says which and whose bytes hold the value's text form, as Python
// writes it ("2024-01-05", "2024-01-05 10:30:00+00:00").
enum class Temporal { date, timestamp };

nlohmann::ordered_json make_temporal(Temporal kind, std::string_view text);

// Which temporal kind the value is, or nothing for any other value.
std::optional<Temporal> temporal_kind(const nlohmann::ordered_json& value);

// The text form of a date or timestamp value. Requires temporal_kind(value).
std::string temporal_text(const nlohmann::ordered_json& value);

// Python's str() of a loaded value, the one text form that ids, headers and
// flattened metadata use: text as it is, True/False/None, integers in decimal,
// reals in repr form (1.0, 1e-05), dates and timestamps as temporal_text, and
// lists and maps with their members in repr form (['a', datetime.date(2024, 1, 5)]).
std::string text_form(const nlohmann::ordered_json& value);

// Python's repr() of a loaded value ('a', datetime.date(2024, 1, 5)).
std::string repr_form(const nlohmann::ordered_json& value);

// `text` as the inside of a double-quoted scalar: backslash, quote and
// control characters escaped, so any text loads back as itself.
std::string escape_double_quoted(std::string_view text);

// `text` as a scalar that loads back as that text: as it is when it is a
// plain word (letters, digits, '_', '.', '-', starting with a letter, and no
// word YAML reads as a boolean or null), else double-quoted.
std::string string_scalar(std::string_view text);

}  // namespace tovik::util::yaml
