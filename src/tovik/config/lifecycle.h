#pragma once

// The lifecycle vocabulary of spec records: where a spec sits in the product
// timeline. Ingestion is permissive (normalize folds and warns, but stores an
// unknown value as it is); filtering is strict (assert_canonical refuses
// anything outside the vocabulary, so a typo never silently matches nothing).

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::config::lifecycle {

// The canonical values, in the order of every listing.
inline constexpr std::array<std::string_view, 5> LIFECYCLE_VALUES = {"proposed", "in-progress", "implemented",
                                                                       "superseded", "as-is"};

// The value to store for a frontmatter lifecycle: trimmed, lower-cased (every
// letter, not only ASCII), "_" turned into "-"; "" for an absent or blank value. A result outside the
// vocabulary is returned all the same after a warning on "tovik.lifecycle".
std::string normalize(const std::optional<std::string>& raw);
// The same for a parsed frontmatter value: null is absent, other kinds take
// their text form (true -> "true", 3 -> "3", a date -> "2024-05-01").
std::string normalize(const nlohmann::ordered_json& raw);

// True when `value` is exactly one of LIFECYCLE_VALUES.
bool is_canonical(std::string_view value);

// `value` when canonical; else std::invalid_argument naming it and the vocabulary.
std::string assert_canonical(std::string_view value);

}  // namespace tovik::config::lifecycle
