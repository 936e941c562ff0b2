// tovik-convert: converts a folder of office documents, PDFs, mail and scans
// into Markdown in the staging tree that tovik-ingest reads.

#include <iostream>
#include <string>
#include <vector>

#include "tovik/preingest/convert_cli.h"

int main(int argc, char** argv) {
  return tovik::preingest::convert_main(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
