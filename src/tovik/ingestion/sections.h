#pragma once
// Splits a Markdown body into named sections at its level-2 or level-3
// headings. Keys are the heading texts trimmed and lower-cased; a key that
// occurs twice keeps its first position and its last text. Text before the
// first heading is dropped. Fenced code blocks are not recognised.

#include <string_view>

#include "tovik/core/models.h"
#include "tovik/util/regex.h"

namespace tovik::ingestion::sections {

// Heading key to section text (both text), in order of first occurrence.
using SectionMap = core::Metadata;

// "## Heading" lines: exactly two hashes in the first column, then white space.
SectionMap extract_h2_sections(std::string_view body);

// "### Heading" lines; meant for the text of one level-2 section.
SectionMap extract_h3_sections(std::string_view body);

namespace detail {

const util::regex::Regex& h2_split();
const util::regex::Regex& h3_split();
SectionMap extract(std::string_view body, const util::regex::Regex& splitter);

}  // namespace detail
}  // namespace tovik::ingestion::sections
