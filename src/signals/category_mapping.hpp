#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace plovrek::signals {

// The category names of the domain classifier's output classes, read from
// `category_mapping.json`. Immutable after loading; lookups need no lock.
struct CategoryMapping {
  using TextMap = std::unordered_map<std::string, std::string>;

  // Fails with "failed to read mapping file: {}" or "failed to parse mapping JSON: {}" (the
  // reader's message with line and column). A member given twice is refused; within one object
  // a repeated key keeps its last value; unknown members are ignored.
  static std::expected<CategoryMapping, std::string> load_from_file(
      const std::filesystem::path& path);
  static std::expected<CategoryMapping, std::string> parse(std::string_view text);

  // The name under the decimal form of `index` ("-1" for -1; "007" never matches 7).
  std::optional<std::string> get_category_from_index(std::int32_t index) const;

  std::unordered_map<std::string, std::uint32_t> category_to_idx;
  TextMap idx_to_category;
  std::optional<TextMap> category_descriptions;
  std::optional<TextMap> category_system_prompts;
};

}  // namespace plovrek::signals
