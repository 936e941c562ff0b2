#pragma once
// The words a yes-or-no text is read with, one set per kind of text: environment switches,
// boolean settings, the anonymous-access opt-in, a person's answer, a flag stored as text, and
// YAML's booleans. A word matches after ASCII lower-casing, and after strip() where the set trims.

#include <optional>
#include <span>
#include <string_view>

namespace tovik::util::text {

struct BooleanWords {
  std::span<const std::string_view> yes;
  std::span<const std::string_view> no;  // empty: every other text is simply not yes
  bool trim = true;
};

namespace detail {
inline constexpr std::string_view SWITCH_YES[] = {"1", "true", "yes", "on"};
inline constexpr std::string_view SETTING_YES[] = {"1", "true", "t", "yes", "y", "on"};
inline constexpr std::string_view SETTING_NO[] = {"0", "false", "f", "no", "n", "off"};
inline constexpr std::string_view OPT_IN_YES[] = {"1", "true", "yes"};
inline constexpr std::string_view ANSWER_YES[] = {"y", "yes"};
inline constexpr std::string_view TRUE_ONLY[] = {"true"};
inline constexpr std::string_view YAML_YES[] = {"yes", "true", "on"};
inline constexpr std::string_view YAML_NO[] = {"no", "false", "off"};
}  // namespace detail

// An environment switch (is_truthy): on for "1", "true", "yes", "on".
inline constexpr BooleanWords SWITCH_WORDS{detail::SWITCH_YES, {}};
// A boolean setting, which refuses any word outside both sets.
inline constexpr BooleanWords SETTING_WORDS{detail::SETTING_YES, detail::SETTING_NO};
// The anonymous-access opt-in: "1", "true", "yes", not trimmed.
inline constexpr BooleanWords OPT_IN_WORDS{detail::OPT_IN_YES, {}, false};
// A person's answer to a confirmation prompt: "y" or "yes".
inline constexpr BooleanWords ANSWER_WORDS{detail::ANSWER_YES, {}};
// A flag another writer stored as text: only "true" counts.
inline constexpr BooleanWords STORED_FLAG_WORDS{detail::TRUE_ONLY, {}};
// A YAML 1.1 boolean scalar, not trimmed.
inline constexpr BooleanWords YAML_WORDS{detail::YAML_YES, detail::YAML_NO, false};

// true or false when `text` is one of the yes or no words, otherwise nothing.
std::optional<bool> read_boolean(std::string_view text, const BooleanWords& words);
// Whether `text` is one of the yes words.
bool is_yes(std::string_view text, const BooleanWords& words);

}  // namespace tovik::util::text
