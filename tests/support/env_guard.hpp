#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plovrek::testing {

// Sets and unsets environment variables for one scope and restores them afterwards. Every
// PLOVREK_* variable is cleared on construction so a developer's shell cannot change results.
class EnvGuard {
 public:
  EnvGuard();
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace plovrek::testing
