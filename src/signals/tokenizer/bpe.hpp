#pragma once

#include <memory>
#include <unordered_map>

#include "signals/tokenizer/model.hpp"

namespace plovrek::signals::tokenizer {

// Byte-pair encoding: a word starts as its characters, then the pair of adjacent
// symbols with the lowest merge rank is merged (leftmost on ties) until none applies.
class Bpe final : public Model {
 public:
  static Result<std::unique_ptr<const Model>> from_json(const nlohmann::json& config);

  Result<void> tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override;

 private:
  Bpe() = default;

  struct Merge {
    std::uint32_t rank;
    std::uint32_t new_id;
  };
  static std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
  }
  const Merge* find_merge(std::uint32_t a, std::uint32_t b) const;

  Vocabulary vocab_;
  std::unordered_map<std::uint64_t, Merge> merges_;
  std::optional<std::string> unk_token_;
  std::string prefix_;
  std::string suffix_;
  bool fuse_unk_ = false;
  bool ignore_merges_ = false;
};

}  // namespace plovrek::signals::tokenizer
