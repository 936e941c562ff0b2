#pragma once
// tovik-authz: the operator's tool for the grant map.

#include <string>
#include <vector>

namespace tovik::authz::cli {

// Runs one sub-command with the arguments after the program name; returns the
// exit status (2 for usage errors and a missing table backend).
int main(const std::vector<std::string>& argv);

}  // namespace tovik::authz::cli
