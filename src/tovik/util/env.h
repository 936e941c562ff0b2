#pragma once

// The one view of the process environment. Every read and write of an
// environment variable in Tovik goes through here: glibc's getenv/setenv are
// not safe to race, and the server changes variables while other threads read.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::util::env {

// Raised for a variable name or value the environment cannot hold, and when no
// home directory can be found.
class EnvError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The value of `name`, or nullopt when unset. An empty value is a value.
// Thread-safe with every other function here.
std::optional<std::string> get(std::string_view name);

// Sets `name` to `value` in this view and in the real environment, so child
// processes inherit it. Throws EnvError when the name is empty or holds '=' or
// NUL, or the value holds NUL.
void set(std::string_view name, std::string_view value);

// Removes `name` from this view and the real environment; no-op when unset.
void unset(std::string_view name);

// Every variable as (name, value), sorted by name (byte order). Use it for
// case-insensitive scans and to build a child's environment.
std::vector<std::pair<std::string, std::string>> snapshot();

// The user's home directory: $HOME when set and non-empty, else the password
// database entry of the current user. Throws EnvError when neither exists.
std::string home_dir();

// A leading "~" or "~/" of `text` replaced by home_dir(); any other text as written.
std::string expand_user(std::string_view text);

// Sets (or, with nullopt, unsets) one variable for its lifetime and restores
// the previous state on destruction. Meant for tests and single-threaded setup.
class ScopedVar {
 public:
  ScopedVar(std::string name, std::optional<std::string> value);
  ~ScopedVar();
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace tovik::util::env
