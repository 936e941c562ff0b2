/*
 * Turns rows of cells into a Markdown pipe table and cuts CSV text into such rows. pipe_table
 * replays its source twice: the first pass finds the columns and rows worth writing, the second
 * writes them. The sources built here hold only a reference or a view, so the data behind them
 * must outlive them and stay unchanged between the passes.
 */
#include "tovik/preingest/converters/tables.h"

#include <algorithm>
#include <unordered_map>

namespace tovik::preingest::converters {
namespace {

// A cell's text as the table shows it: blanks around it only widen the table.
std::string_view trimmed(std::string_view cell) {
  const auto first = cell.find_first_not_of(' ');
  // Only spaces count as blank, so a cell holding just a tab is still text.
  if (first == std::string_view::npos) return {};
  return cell.substr(first, cell.find_last_not_of(' ') - first + 1);
}

// Copies plain stretches whole, with `plain` marking where the uncopied part begins: "a|b"
// followed by CR LF and "c" becomes "a\|b<br>c".
void append_cell(Markdown& out, std::string_view cell) {
  cell = trimmed(cell);
  std::size_t plain = 0;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    const char c = cell[i];
    if (c != '|' && c != '\r' && c != '\n') continue;
    out += cell.substr(plain, i - plain);
    if (c == '|') {
      out += "\\|";
    } else {
      if (c == '\r' && i + 1 < cell.size() && cell[i + 1] == '\n') ++i;
      out += "<br>";
    }
    plain = i + 1;
  }
  out += cell.substr(plain);
}

}  // namespace

void pipe_table(const RowSource& rows, Markdown& out) {
  // First pass: the columns that hold text anywhere, and the last row that holds any.
  std::vector<std::size_t> columns;
  std::size_t row_count = 0, last_with_text = 0;
  {
    std::unordered_map<std::size_t, bool> seen;
    rows([&](const Row& row) {
      ++row_count;
      for (const Cell& cell : row) {
        if (trimmed(cell.text).empty()) continue;
        last_with_text = row_count;
        // emplace reports true only for a column not met before, which keeps `columns` free of
        // duplicates.
        if (seen.emplace(cell.column, true).second) columns.push_back(cell.column);
      }
      out.budget().check();
    });
  }
  if (columns.empty()) return;
  // A later row may bring in a lower column, and the binary search below needs ascending order.
  std::sort(columns.begin(), columns.end());
  const std::size_t width = columns.size();

  std::size_t index = 0;
  rows([&](const Row& row) {
    // Blank rows before the last one with text are kept; those after it are skipped.
    if (++index > last_with_text) return;
    out += '|';
    std::size_t at = 0;  // position in `columns`
    for (const Cell& cell : row) {
      // With text only in columns 0 and 3, a row holding just "x" in column 3 gets position 1 and
      // is written as "|  | x |".
      const auto it = std::lower_bound(columns.begin() + static_cast<std::ptrdiff_t>(at), columns.end(), cell.column);
      if (it == columns.end() || *it != cell.column) continue;  // a column without text anywhere
      const std::size_t position = static_cast<std::size_t>(it - columns.begin());
      for (; at < position; ++at) out += "  |";
      out += ' ';
      append_cell(out, cell.text);
      out += " |";
      at = position + 1;
    }
    for (; at < width; ++at) out += "  |";
    out += '\n';
    if (index == 1) {
      out += '|';
      for (std::size_t i = 0; i < width; ++i) out += " --- |";
      out += '\n';
    }
  });
}

RowSource rows_of(const Rows& rows) {
  return [&rows](const std::function<void(const Row&)>& visit) {
    Row row;
    for (const auto& cells : rows) {
      row.clear();
      // The views point into `rows` itself, not into copies.
      for (std::size_t i = 0; i < cells.size(); ++i) row.push_back({i, cells[i]});
      visit(row);
    }
  };
}

void parse_csv(std::string_view text, const std::function<void(const std::vector<std::string>&)>& on_row,
               char delimiter) {
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    // Tells a last record without a line break from a text that ended with one, which adds no
    // further row.
    any = true;
    if (c == '"') {
      quoted = true;
    } else if (c == delimiter) {
      row.push_back(std::move(field));
      // A moved-from string has no specified content, so it is cleared before reuse.
      field.clear();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(std::move(field));
      field.clear();
      on_row(row);
      row.clear();
      any = false;
    } else {
      field += c;
    }
  }
  if (any || !field.empty() || !row.empty()) {
    row.push_back(std::move(field));
    on_row(row);
  }
}

RowSource csv_rows(std::string_view text) {
  return [text](const std::function<void(const Row&)>& visit) {
    Row row;
    parse_csv(text, [&](const std::vector<std::string>& fields) {
      // The cells view `fields`, so a visitor must copy what it wants to keep beyond its call.
      row.clear();
      for (std::size_t i = 0; i < fields.size(); ++i) row.push_back({i, fields[i]});
      visit(row);
    });
  };
}

}  // namespace tovik::preingest::converters
