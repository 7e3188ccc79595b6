#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signals/tokenizer/added_vocabulary.hpp"
#include "signals/tokenizer/encoding.hpp"
#include "signals/tokenizer/error.hpp"
#include "signals/tokenizer/model.hpp"
#include "signals/tokenizer/normalizer.hpp"
#include "signals/tokenizer/post_processor.hpp"
#include "signals/tokenizer/pre_tokenizer.hpp"

namespace plovrek::signals::tokenizer {

// The "padding" of a tokenizer.json, applied to every single and batch encode.
struct Padding {
  std::optional<std::size_t> fixed_length;  // Fixed n; none means BatchLongest
  bool left = false;                        // direction "Left"
  std::optional<std::size_t> multiple_of;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

// An encode-only reader of tokenizer.json: added tokens, normaliser, pre-tokeniser,
// WordPiece or BPE model, post-processor and padding. Immutable after load and safe to
// use from many threads at once.
class Tokenizer {
 public:
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  static Result<Tokenizer> from_json(std::string_view text);

  // Encodes one text with the special tokens of the post-processor. A `max_length`
  // truncates: it counts the special tokens and keeps the beginning of the text
  // (longest first, stride 0); a budget smaller than the special tokens keeps none of
  // the text's tokens. It takes the place of any truncation the file itself sets,
  // which is not applied.
  Result<Encoding> encode(std::string_view text,
                          std::optional<std::size_t> max_length = std::nullopt) const;
  Result<std::vector<Encoding>> encode_batch(
      std::span<const std::string> texts,
      std::optional<std::size_t> max_length = std::nullopt) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  const std::optional<Padding>& padding() const { return padding_; }
  std::size_t special_token_count() const { return post_processor_->added_tokens(); }

 private:
  Tokenizer() = default;
  Result<Encoding> encode_unpadded(std::string_view text,
                                   std::optional<std::size_t> max_length) const;
  void pad(std::span<Encoding> encodings) const;

  std::unique_ptr<const Normalizer> normalizer_;
  std::unique_ptr<const PreTokenizer> pre_tokenizer_;
  std::unique_ptr<const Model> model_;
  std::unique_ptr<const PostProcessor> post_processor_;
  AddedVocabulary added_;
  std::optional<Padding> padding_;
};

}  // namespace plovrek::signals::tokenizer
