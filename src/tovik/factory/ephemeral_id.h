#pragma once
// Project ids for readers of a project the registry does not know.

#include <functional>
#include <string>
#include <string_view>

namespace tovik::factory {

namespace detail {

// Three digits from the slug alone: the first two SHA-256 bytes, big-endian, modulo 1000.
std::string _ephemeral_id(std::string_view slug);

}  // namespace detail

// The ephemeral id of `slug`, moved forward (999 wraps to 000) past every id for which
// `is_assigned` holds, so an unregistered reader never lands on a registered project's data.
std::string ephemeral_id_avoiding(std::string_view slug, const std::function<bool(const std::string&)>& is_assigned);

}  // namespace tovik::factory
