/*
 * Tests standard input alone, so a run with redirected output still asks when input is a terminal.
 * End of input throws; it does not count as a refusal.
 */
#include "tovik/commands/admin/confirm.h"

#include <unistd.h>

#include <iostream>
#include <stdexcept>

#include "tovik/util/boolean_words.h"
#include "tovik/util/text.h"

namespace tovik::admin {

bool confirmed(const std::string& prompt) {
  if (!::isatty(STDIN_FILENO)) return true;
  std::cout << prompt << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) throw std::runtime_error("no answer on standard input");
  return util::text::is_yes(answer, util::text::ANSWER_WORDS);
}

}  // namespace tovik::admin
