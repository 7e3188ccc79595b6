#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "signals/tokenizer/encoding.hpp"
#include "signals/tokenizer/error.hpp"

namespace plovrek::signals::tokenizer {

// Adds a model's special tokens around a single sequence (TemplateProcessing,
// BertProcessing, RobertaProcessing, ByteLevel). Immutable after load.
class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // How many ids `process` adds to a single sequence.
  virtual std::size_t added_tokens() const = 0;
  virtual Encoding process(std::vector<std::uint32_t> ids) const = 0;
};

// Builds the "post_processor" member; null gives one that adds nothing.
Result<std::unique_ptr<const PostProcessor>> make_post_processor(const nlohmann::json& config);

}  // namespace plovrek::signals::tokenizer
