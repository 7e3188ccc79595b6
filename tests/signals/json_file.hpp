#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace plovrek::signals::testing {

// A fixture's JSON file, parsed (a missing or broken file throws: the test fails).
inline nlohmann::json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

}  // namespace plovrek::signals::testing
