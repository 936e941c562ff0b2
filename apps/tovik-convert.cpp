// tovik-convert: converts a folder of office documents, PDFs, mail and scans
// into Markdown in the staging tree that tovik-ingest reads.

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "tovik/commands/convert/convert_cli.h"
#include "tovik/util/stop_signals.h"

int main(int argc, char** argv) {
  // The first SIGINT or SIGTERM stops the conversion cleanly (its converters
  // ended, the staged tree left as it was); a second one ends the process at once.
  static std::atomic<bool> stop{false};
  const tovik::util::stop_signals::Watcher watcher([](int) { stop = true; },
                                                   tovik::util::stop_signals::SecondSignal::EndsProcess);
  return tovik::preingest::convert_main(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr, &stop);
}
