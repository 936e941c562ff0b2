#pragma once
// A list written in one text (a setting, an option, a variable): "a, b,,c". Every caller reads
// its list here, with the rule it has always used.

#include <string>
#include <string_view>
#include <vector>

namespace tovik::util::text {

struct ListRule {
  std::string_view separator = ",";
  bool whitespace_separates = false;  // runs of is_space separate too
  bool trim = true;                   // each piece strip()ped
  bool keep_empty = false;            // pieces blank after strip() kept (not with whitespace_separates)
};

// The pieces of `text` in order: "a, b,,c" gives "a", "b", "c" by default.
std::vector<std::string> split_list(std::string_view text, const ListRule& rule = {});

}  // namespace tovik::util::text
