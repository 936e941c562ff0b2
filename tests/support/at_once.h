#pragma once
// Races between processes: the same work in several forked children at once.

#include <functional>

namespace tovik::testing {

// Forks `processes` children that each run `body` once, all released at the
// same moment; returns how many failed (threw, or ended other than normally).
// A child reports a thrown error's message on stderr.
int failures_at_once(int processes, const std::function<void()>& body);

}  // namespace tovik::testing
