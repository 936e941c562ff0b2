#pragma once
// The catalogue mark list-models prints beside a model id.

#include <set>
#include <string>

namespace tovik::admin {

// "" when the catalogue is empty (unknown), else "[✓ in catalog]" or "[✗ not in catalog]".
std::string _catalog_mark(const std::string& model_id, const std::set<std::string>& catalog);

}  // namespace tovik::admin
