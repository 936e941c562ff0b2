// Spreadsheets and slide decks of Office Open XML: their parts read from the
// zip, sheets and slide tables written as pipe tables, pictures with their
// descriptions as alt text, speaker notes under each slide. Each part is
// converted once, however often the workbook or the deck names it, and sheets
// and shared strings are read row by row, never held as a tree.

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "tovik/preingest/converters/document.h"
#include "tovik/preingest/converters/formats.h"
#include "tovik/preingest/converters/tables.h"
#include "tovik/preingest/converters/xml_tree.h"
#include "tovik/preingest/converters/zip_reader.h"
#include "tovik/util/text.h"

namespace tovik::preingest::converters {
namespace {

// The same figure as kMaxPackageParts in document.cpp, which bounds the packages that child
// programs unpack.
constexpr ZipLimits kPartLimits{5000};

using Parts = std::map<std::string, std::string>;

// Keeps the wanted members by name. If the zip holds a name twice, the later member replaces the
// earlier one.
Parts read_parts(const std::filesystem::path& file, const std::function<bool(std::string_view)>& wanted,
                 FileBudget& budget) {
  Parts parts;
  for (auto& member : read_zip(file, kPartLimits, wanted, budget)) parts[member.name] = std::move(member.bytes);
  return parts;
}

// For parts the format cannot do without; optional parts are looked up with count. The reference
// is valid as long as `parts` is.
const std::string& part(const Parts& parts, const std::string& name) {
  const auto it = parts.find(name);
  if (it == parts.end()) throw ConversionError("not an Office Open XML file: " + name + " is missing");
  return it->second;
}

// `target` of a relationship, seen from the folder `base` ("xl/"), as a part name.
std::string resolve_target(const std::string& base, const std::string& target) {
  // From "ppt/slides/", the target "../notesSlides/n1.xml" becomes "ppt/notesSlides/n1.xml". A
  // leading slash makes the target count from the package root and ignores the base, and a ".." at
  // the root is dropped.
  std::vector<std::string> out;
  const std::string joined = !target.empty() && target[0] == '/' ? target.substr(1) : base + target;
  for (const auto piece : util::text::split(joined, "/")) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.emplace_back(piece);
  }
  return util::text::join(out, "/");
}

// Relationship id -> target part, from a .rels part; relationships of another type are kept too.
std::map<std::string, std::pair<std::string, std::string>> relationships(const std::string& xml, const std::string& base) {
  std::map<std::string, std::pair<std::string, std::string>> rels;
  const auto root = parse_xml(xml);
  for (const XmlNode* r : root->find_all("Relationship")) {
    // External targets are not parts of the package, so they are left out.
    if (r->attribute("TargetMode") == "External") continue;
    rels[r->attribute("Id")] = {resolve_target(base, r->attribute("Target")), r->attribute("Type")};
  }
  return rels;
}

// "ppt/slides/slide1.xml" gives "ppt/slides/_rels/slide1.xml.rels". A name without a slash also
// works, because npos + 1 is 0.
std::string rels_part_of(const std::string& part_name) {
  const auto slash = part_name.rfind('/');
  return part_name.substr(0, slash + 1) + "_rels/" + part_name.substr(slash + 1) + ".rels";
}

std::string folder_of(const std::string& part_name) { return part_name.substr(0, part_name.rfind('/') + 1); }

// "AB12" -> 27 (zero-based column).
std::size_t column_of(std::string_view ref) {
  // Letters are digits from 1 to 26 in base 26: A is 1, then B gives 1 * 26 + 2 = 28, less one is
  // 27. The loop stops once the value passes 16384, so a long run of letters cannot overflow. A
  // reference that starts with no capital letter gives npos.
  std::size_t col = 0;
  bool any = false;
  for (char c : ref) {
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + static_cast<std::size_t>(c - 'A' + 1);
    any = true;
    if (col > 16384) break;
  }
  return any ? col - 1 : std::string::npos;
}

// One row of a sheet: its cells in column order, their texts kept alive for the visit.
class SheetRow {
 public:
  // Replaces the row held before, so views taken from cells() end with the next call.
  void read(const XmlNode& row, const std::vector<std::string>& shared) {
    cells_.clear();
    owned_.clear();
    std::size_t next = 0;
    for (const XmlNode* c : row.find_all("c")) {
      std::size_t col = column_of(c->attribute("r"));
      // A cell without a usable reference goes right after the one before it: following a cell in
      // column B (1), it lands in column 2.
      if (col == std::string::npos || col > 16384) col = next;
      next = col + 1;
      cells_.push_back({col, value_of(*c, shared)});
    }
    // A later cell of the same column wins, as the sheet's own reader takes it.
    std::stable_sort(cells_.begin(), cells_.end(), [](const Cell& a, const Cell& b) { return a.column < b.column; });
    std::vector<Cell> unique;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      // The stable sort keeps cells of one column in document order, so skipping all but the last
      // of a run leaves the later one.
      if (i + 1 < cells_.size() && cells_[i + 1].column == cells_[i].column) continue;
      unique.push_back(cells_[i]);
    }
    cells_ = std::move(unique);
  }
  const Row& cells() const { return cells_; }

 private:
  // Returns a view into the shared strings, a literal, or a string kept in owned_. An index that
  // is malformed or out of range gives an empty cell, not an error.
  std::string_view value_of(const XmlNode& c, const std::vector<std::string>& shared) {
    const std::string type = c.attribute("t");
    const XmlNode* v = c.child("v");
    if (type == "s" && v) {
      const auto index = util::text::parse_int(v->all_text());
      if (index && *index >= 0 && static_cast<std::size_t>(*index) < shared.size()) return shared[*index];
      return {};
    }
    if (type == "b" && v) return v->all_text() == "1" ? "TRUE" : "FALSE";
    if (type == "inlineStr") {
      const XmlNode* is = c.child("is");
      return is ? owned_.emplace_back(is->all_text()) : std::string_view();
    }
    return v ? owned_.emplace_back(v->all_text()) : std::string_view();
  }

  Row cells_;
  // A deque does not move its elements when it grows at the end; in a vector, growth could leave
  // the views in cells_ dangling.
  std::deque<std::string> owned_;  // stable while the row is visited
};

// Hands pipe_table a function that parses the sheet and passes on one row at a time. Each call of
// that function starts with a fresh SheetRow at the first row, and the cells hold only during the
// visit.
void sheet_table(const std::string& xml, const std::vector<std::string>& shared, Markdown& out) {
  pipe_table(
      [&](const std::function<void(const Row&)>& visit) {
        SheetRow row;
        for_each_element(xml, "row", [&](const XmlNode& node) {
          row.read(node, shared);
          visit(row.cells());
        });
      },
      out);
}

// One line for each paragraph that is not blank. The runs inside a paragraph are joined without a
// space, since formatting can split a single word.
std::string paragraphs(const XmlNode& shape) {
  std::vector<std::string> lines;
  for (const XmlNode* p : shape.find_all("p")) {
    std::string line;
    for (const XmlNode* t : p->find_all("t")) line += t->all_text();
    if (!util::text::strip(line).empty()) lines.push_back(line);
  }
  return util::text::join(lines, "\n");
}

// The type of the first placeholder found, or an empty string when the shape has none.
std::string placeholder_type(const XmlNode& shape) {
  for (const XmlNode* ph : shape.find_all("ph")) return ph->attribute("type");
  return "";
}

// Walks the direct children in document order and calls itself for groups, so grouped shapes
// appear where the group stands.
void shapes_to_markdown(const XmlNode& tree, Markdown& out) {
  for (const auto& child : tree.children) {
    if (child->name.empty()) continue;
    const std::string_view kind = child->local_name();
    if (kind == "sp") {
      const std::string type = placeholder_type(*child);
      const std::string text = paragraphs(*child);
      // Slide numbers, dates and footers are page furniture, not content of the slide.
      if (text.empty() || type == "sldNum" || type == "dt" || type == "ftr") continue;
      if (type == "title" || type == "ctrTitle") {
        // A heading must stay on one line, so the paragraphs of a title are joined with spaces.
        out += "### " + util::text::join(util::text::split(text, "\n"), " ") + "\n\n";
      } else {
        out += text + "\n\n";
      }
    } else if (kind == "graphicFrame") {
      for (const XmlNode* table : child->find_all("tbl")) {
        Rows rows;
        for (const XmlNode* tr : table->find_all("tr")) {
          std::vector<std::string> cells;
          for (const XmlNode* tc : tr->find_all("tc")) {
            // A table cell also has to fit on one line, so its paragraphs are joined the same way.
            cells.push_back(util::text::join(util::text::split(paragraphs(*tc), "\n"), " "));
          }
          rows.push_back(std::move(cells));
        }
        pipe_table(rows_of(rows), out);
        out += '\n';
      }
    } else if (kind == "pic") {
      std::string descr, name;
      // The first properties element describes the picture itself, so the loop ends after it.
      for (const XmlNode* pr : child->find_all("cNvPr")) {
        descr = pr->attribute("descr");
        name = pr->attribute("name");
        break;
      }
      out += "![" + descr + "](" + name + ")\n\n";
    } else if (kind == "grpSp") {
      shapes_to_markdown(*child, out);
    }
  }
}

}  // namespace

// Reads the shared strings first, because cells refer to them by index, then follows the
// workbook's sheet list through its relationships to the sheet parts. That list sets the order of
// the output, not the order in the zip.
void xlsx_to_markdown(const std::filesystem::path& file, Markdown& out) {
  const Parts parts = read_parts(
      file,
      [](std::string_view name) {
        return name == "xl/workbook.xml" || name == "xl/_rels/workbook.xml.rels" || name == "xl/sharedStrings.xml" ||
               (name.starts_with("xl/worksheets/") && name.ends_with(".xml"));
      },
      out.budget());
  std::vector<std::string> shared;
  // This part is optional: without it, cells that point to shared strings come out empty.
  if (parts.count("xl/sharedStrings.xml")) {
    for_each_element(parts.at("xl/sharedStrings.xml"), "si", [&](const XmlNode& si) {
      std::string text;
      for (const XmlNode* t : si.find_all("t")) text += t->all_text();
      // Every entry is pushed, even an empty one, because its position is the index the cells use.
      shared.push_back(std::move(text));
    });
  }
  const auto rels = relationships(part(parts, "xl/_rels/workbook.xml.rels"), "xl/");
  const auto workbook = parse_xml(part(parts, "xl/workbook.xml"));
  std::set<std::string> converted;
  for (const XmlNode* sheet : workbook->find_all("sheet")) {
    const auto rel = rels.find(sheet->attribute("r:id"));
    // A sheet whose part was not read, such as one outside xl/worksheets/, is skipped without a
    // heading.
    if (rel == rels.end() || !parts.count(rel->second.first)) continue;
    if (!converted.insert(rel->second.first).second) continue;  // named again: converted once
    out += "## " + sheet->attribute("name") + "\n\n";
    sheet_table(parts.at(rel->second.first), shared, out);
    out += '\n';
  }
}

void pptx_to_markdown(const std::filesystem::path& file, Markdown& out) {
  const Parts parts = read_parts(
      file,
      [](std::string_view name) {
        return name == "ppt/presentation.xml" || name == "ppt/_rels/presentation.xml.rels" ||
               ((name.starts_with("ppt/slides/") || name.starts_with("ppt/notesSlides/")) &&
                (name.ends_with(".xml") || name.ends_with(".rels")));
      },
      out.budget());
  const auto rels = relationships(part(parts, "ppt/_rels/presentation.xml.rels"), "ppt/");
  const auto presentation = parse_xml(part(parts, "ppt/presentation.xml"));
  std::set<std::string> converted;
  int number = 0;
  // The order of the slides comes from this list, not from the numbers in the part names.
  for (const XmlNode* id : presentation->find_all("sldId")) {
    const auto rel = rels.find(id->attribute("r:id"));
    if (rel == rels.end() || !parts.count(rel->second.first)) continue;
    const std::string& slide_part = rel->second.first;
    if (!converted.insert(slide_part).second) continue;  // listed again: converted once
    // The number counts the slides written, so entries skipped above leave no gap.
    out += "## Slide " + std::to_string(++number) + "\n\n";
    const auto slide = parse_xml(parts.at(slide_part));
    for (const XmlNode* tree : slide->find_all("spTree")) shapes_to_markdown(*tree, out);
    const std::string slide_rels = rels_part_of(slide_part);
    if (!parts.count(slide_rels)) continue;
    // Notes are found through the slide's own relationships, whose targets are relative to the
    // slide's folder.
    for (const auto& [rid, target] : relationships(parts.at(slide_rels), folder_of(slide_part))) {
      if (!target.second.ends_with("/notesSlide") || !parts.count(target.first)) continue;
      // Slides and notes share one set, so notes that two slides point to appear under the first
      // of them.
      if (!converted.insert(target.first).second) continue;
      const auto notes = parse_xml(parts.at(target.first));
      std::string text;
      for (const XmlNode* sp : notes->find_all("sp")) {
        const std::string type = placeholder_type(*sp);
        if (type == "sldNum" || type == "sldImg" || type == "hdr" || type == "ftr" || type == "dt") continue;
        const std::string p = paragraphs(*sp);
        if (!p.empty()) text += p + "\n";
      }
      // Notes with no text left after the filter get no heading.
      if (!text.empty()) {
        out += "### Notes\n\n";
        out += text;
        out += '\n';
      }
    }
  }
}

}  // namespace tovik::preingest::converters
