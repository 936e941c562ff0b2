/*
 * Answers project and zone checks by exact name or the wildcard entry, so an empty set admits
 * nothing.
 */
#include "tovik/auth/effective.h"

namespace tovik::auth {

bool Effective::allows_project(std::string_view project) const {
  return projects.count(std::string(WILDCARD)) > 0 || projects.count(std::string(project)) > 0;
}

bool Effective::allows_zone(std::string_view zone) const {
  return zones.count(std::string(WILDCARD)) > 0 || zones.count(std::string(zone)) > 0;
}

}  // namespace tovik::auth
