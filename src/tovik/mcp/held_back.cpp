/*
 * Builds each answer as a fresh string from its arguments alone, with no shared state, always
 * opening with "not run: ".
 */
#include "tovik/mcp/held_back.h"

namespace tovik::mcp {

// Copying `tool` first gives + a std::string to build on; the views need only last for the call.
std::string behind_failed(std::string_view tool, std::string_view error) {
  return "not run: " + std::string(tool) + " failed: " + std::string(error) +
         " (a scope change sent before this call; nothing was done)";
}

std::string behind_cancelled() {
  return "not run: the scope change sent before this call was cancelled; nothing was done";
}

std::string behind_refused(std::string_view why) {
  return "not run: the scope change sent before this call was refused (" + std::string(why) + "); nothing was done";
}

// An empty `named` marks the first id, so ids "3" and "4" read "request 3, 4".
std::string behind_turned_away(const RequestIds& requests, bool callers_share) {
  std::string named;
  for (const std::string& request : requests) named += (named.empty() ? "" : ", ") + request;
  return "not run: the scope change sent before this call (request " + named +
         ") was refused: too many calls in progress" + (callers_share ? " from this caller" : "");
}

}  // namespace tovik::mcp
