#pragma once
// Rows of cells as a Markdown pipe table, and the CSV reader behind it.

#include <string>
#include <string_view>
#include <vector>

namespace tovik::preingest::converters {

using Rows = std::vector<std::vector<std::string>>;

// A pipe table whose first row is the header; short rows are padded, "|" is
// escaped and line breaks inside a cell become <br>. Empty rows: "".
std::string pipe_table(const Rows& rows);

// RFC 4180 records: quoted fields may hold commas, quotes ("") and line breaks.
Rows parse_csv(std::string_view text, char delimiter = ',');

}  // namespace tovik::preingest::converters
