#include "tovik/preingest/converters/tables.h"

#include <algorithm>

namespace tovik::preingest::converters {
namespace {

std::string cell_text(std::string_view cell) {
  std::string out;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    const char c = cell[i];
    if (c == '|') {
      out += "\\|";
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < cell.size() && cell[i + 1] == '\n') ++i;
      out += "<br>";
    } else {
      out += c;
    }
  }
  // Leading and trailing blanks would only widen the table.
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

void append_row(std::string& out, const std::vector<std::string>& row, std::size_t width) {
  out += "|";
  for (std::size_t i = 0; i < width; ++i) {
    out += ' ';
    if (i < row.size()) out += cell_text(row[i]);
    out += " |";
  }
  out += '\n';
}

}  // namespace

std::string pipe_table(const Rows& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());
  if (rows.empty() || width == 0) return "";
  std::string out;
  append_row(out, rows.front(), width);
  out += "|";
  for (std::size_t i = 0; i < width; ++i) out += " --- |";
  out += '\n';
  for (std::size_t r = 1; r < rows.size(); ++r) append_row(out, rows[r], width);
  return out;
}

Rows parse_csv(std::string_view text, char delimiter) {
  Rows rows;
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
    any = true;
    if (c == '"') {
      quoted = true;
    } else if (c == delimiter) {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else {
      field += c;
    }
  }
  if (any || !field.empty() || !row.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tovik::preingest::converters
