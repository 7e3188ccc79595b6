#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "signals/tokenizer/error.hpp"

namespace plovrek::signals::tokenizer {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
using Vocabulary = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// The subword model of tokenizer.json (WordPiece or BPE): one pre-tokenised word in,
// token ids out. Immutable after load.
class Model {
 public:
  virtual ~Model() = default;
  virtual Result<void> tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
};

// Builds the "model" member.
Result<std::unique_ptr<const Model>> make_model(const nlohmann::json& config);

// The "vocab" object of a model: token text to id.
Result<Vocabulary> read_vocabulary(const nlohmann::json& config, std::string_view what);

}  // namespace plovrek::signals::tokenizer
