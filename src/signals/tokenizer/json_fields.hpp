#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "signals/tokenizer/error.hpp"

namespace plovrek::signals::tokenizer::json_fields {

// Readers of optional fields of a tokenizer.json component; `what` names the component
// in messages ("normalizer BertNormalizer"). A missing or null field gives the fallback.
Result<bool> boolean(const nlohmann::json& object, std::string_view key, bool fallback,
                     std::string_view what);
Result<std::optional<bool>> optional_boolean(const nlohmann::json& object, std::string_view key,
                                             std::string_view what);
Result<std::optional<std::string>> optional_string(const nlohmann::json& object,
                                                   std::string_view key, std::string_view what);
Result<std::optional<std::uint64_t>> optional_unsigned(const nlohmann::json& object,
                                                       std::string_view key, std::string_view what);
// The component's "type" text, "" when absent.
std::string type_of(const nlohmann::json& object);

}  // namespace plovrek::signals::tokenizer::json_fields
