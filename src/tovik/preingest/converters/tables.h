#pragma once
// Rows of cells as a Markdown pipe table, and the CSV reader behind it. Rows
// are read twice (once to find the columns that hold data, once to write), so
// no table is ever held whole or padded wider than its data.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/preingest/converters/budget.h"

namespace tovik::preingest::converters {

// A cell of a row: its column and its text. A row lists its cells in
// ascending column order; columns it does not list are empty.
struct Cell {
  std::size_t column;
  std::string_view text;
};
using Row = std::vector<Cell>;
// Calls the visitor once per row, in order, every time it is called.
using RowSource = std::function<void(const std::function<void(const Row&)>&)>;

// Appends a pipe table whose first row is the header. Only columns that hold
// text in some row are written, and trailing rows without text are dropped;
// the other rows are padded to that width. "|" is escaped and line breaks in
// a cell become <br>. Appends nothing when no cell holds text.
void pipe_table(const RowSource& rows, Markdown& out);

// Rows held in memory as a source.
using Rows = std::vector<std::vector<std::string>>;
RowSource rows_of(const Rows& rows);

// RFC 4180 records of `text`, each passed to `on_row` as its fields: quoted
// fields may hold the delimiter, quotes ("") and line breaks.
void parse_csv(std::string_view text, const std::function<void(const std::vector<std::string>&)>& on_row,
               char delimiter = ',');

// The CSV records of `text` as a row source.
RowSource csv_rows(std::string_view text);

}  // namespace tovik::preingest::converters
