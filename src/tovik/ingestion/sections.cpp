/*
 * Cuts a Markdown body at the headings of one level, found by a multiline pattern, and maps each
 * heading to the text before the next one.
 */
#include "tovik/ingestion/sections.h"

#include <string>

#include "tovik/util/text.h"

namespace tovik::ingestion::sections {

namespace detail {

namespace {

// ^#{n}\s+(.+?)\s*$ with Python's white space for \s, one line at a time.
util::regex::Regex heading_splitter(std::string_view hashes) {
  const std::string space(util::regex::kPythonSpaceClass);
  // White space right after the hashes keeps the levels apart: "### A" has a third hash there and
  // fails the "##" pattern.
  return util::regex::Regex("^" + std::string(hashes) + space + "+(.+?)" + space + "*$", {.multiline = true});
}

}  // namespace

const util::regex::Regex& h2_split() {
  static const util::regex::Regex splitter = heading_splitter("##");
  return splitter;
}

const util::regex::Regex& h3_split() {
  static const util::regex::Regex splitter = heading_splitter("###");
  return splitter;
}

SectionMap extract(std::string_view body, const util::regex::Regex& splitter) {
  SectionMap sections = SectionMap::object();
  const auto matches = splitter.find_all(body);
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const std::string key = util::text::py_lower(util::text::strip(matches[i].str(1)));
    const std::size_t start = matches[i].end();
    // The last section runs to the end of the body. In "## A\nx\n## B\ny" the first heading ends
    // at 4 and the second starts at 7, so "a" gets "\nx\n", stripped to "x".
    const std::size_t end = i + 1 < matches.size() ? matches[i + 1].start() : body.size();
    sections[key] = std::string(util::text::strip(body.substr(start, end - start)));
  }
  return sections;
}

}  // namespace detail

SectionMap extract_h2_sections(std::string_view body) { return detail::extract(body, detail::h2_split()); }

SectionMap extract_h3_sections(std::string_view body) { return detail::extract(body, detail::h3_split()); }

}  // namespace tovik::ingestion::sections
