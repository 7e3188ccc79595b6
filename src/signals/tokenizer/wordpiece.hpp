#pragma once

#include <memory>

#include "signals/tokenizer/model.hpp"

namespace plovrek::signals::tokenizer {

// Greedy longest-match-first WordPiece. A word longer than max_input_chars_per_word
// code points, or one with any rest that matches no piece, becomes the single unk token.
class WordPiece final : public Model {
 public:
  static Result<std::unique_ptr<const Model>> from_json(const nlohmann::json& config);

  Result<void> tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override;

 private:
  WordPiece() = default;

  Vocabulary vocab_;
  std::string unk_token_;
  std::string prefix_;
  std::size_t max_chars_ = 100;
  std::size_t longest_token_ = 0;  // bytes of the longest vocabulary entry
};

}  // namespace plovrek::signals::tokenizer
