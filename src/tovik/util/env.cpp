/*
 * Keeps the process environment in a mutex-guarded map and writes changes through to the real one.
 * The first call that needs the map copies `environ` into it; get() and snapshot() return copies
 * from the map, while set() and unset() change both sides under one lock. A variable changed by a
 * direct setenv after that first call is therefore not seen here. home_dir() asks get() first, and
 * ScopedVar is built from get(), set() and unset().
 */
#include "tovik/util/env.h"

#include <pwd.h>
#include <cerrno>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

extern char** environ;

namespace tovik::util::env {
namespace {

// The view is seeded from `environ` once and is the only reader afterwards;
// the real environment is written under the same lock so children see it.
struct View {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> vars;

  View() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      auto eq = text.find('=');
      // Only the first '=' splits, so "A=b=c" gives A the value "b=c".
      if (eq == std::string_view::npos || eq == 0) continue;
      vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
};

View& view() {
  // Never destroyed: detached threads may read the environment during exit.
  static View* instance = new View();
  return *instance;
}

void check_name(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw EnvError("invalid environment variable name '" + std::string(name) + "'");
  }
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  View& v = view();
  std::lock_guard lock(v.mutex);
  auto it = v.vars.find(name);
  if (it == v.vars.end()) return std::nullopt;
  return it->second;
}

void set(std::string_view name, std::string_view value) {
  check_name(name);
  // setenv stops at the first NUL, so children would see a shorter value than the map holds.
  if (value.find('\0') != std::string_view::npos) {
    throw EnvError("value of environment variable " + std::string(name) + " holds a NUL byte");
  }
  View& v = view();
  std::lock_guard lock(v.mutex);
  std::string key(name);
  std::string text(value);
  ::setenv(key.c_str(), text.c_str(), 1);
  v.vars.insert_or_assign(std::move(key), std::move(text));
}

void unset(std::string_view name) {
  check_name(name);
  View& v = view();
  std::lock_guard lock(v.mutex);
  std::string key(name);
  ::unsetenv(key.c_str());
  v.vars.erase(key);
}

std::vector<std::pair<std::string, std::string>> snapshot() {
  View& v = view();
  std::lock_guard lock(v.mutex);
  return {v.vars.begin(), v.vars.end()};
}

std::string expand_user(std::string_view text) {
  if (text == "~") return home_dir();
  // The slash is dropped too: joining an absolute "/a" would discard the home path on its left.
  if (text.starts_with("~/")) return (std::filesystem::path(home_dir()) / std::string(text.substr(2))).string();
  return std::string(text);
}

std::string home_dir() {
  if (auto home = get("HOME"); home && !home->empty()) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  // ERANGE means the entry did not fit, so the call is repeated with double the buffer.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  throw EnvError("cannot determine the home directory: HOME is unset and the user has no password entry");
}

// name_ is declared before previous_, so it is ready when get(name_) runs, and the old value is
// saved before the body changes it.
ScopedVar::ScopedVar(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(get(name_)) {
  if (value) {
    set(name_, *value);
  } else {
    unset(name_);
  }
}

ScopedVar::~ScopedVar() {
  if (previous_) {
    set(name_, *previous_);
  } else {
    unset(name_);
  }
}

}  // namespace tovik::util::env
