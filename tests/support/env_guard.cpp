/*
 * Clears PLOVREK_* variables for a scope and, on destruction, puts back each variable it changed,
 * from values saved before the first change.
 */
#include "tests/support/env_guard.hpp"

#include <unistd.h>  // environ

#include <cstdlib>
#include <cstring>

namespace plovrek::testing {

EnvGuard::EnvGuard() {
  // Names are collected first because unsetting a variable changes environ during the walk.
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.starts_with("PLOVREK_")) names.push_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& n : names) unset(n);
}

EnvGuard::~EnvGuard() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void EnvGuard::remember(const std::string& name) {
  // Later changes must not overwrite the first saved value; nullopt records that it was unset.
  for (const auto& [n, _] : saved_) {
    if (n == name) return;
  }
  const char* v = std::getenv(name.c_str());
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

}  // namespace plovrek::testing
