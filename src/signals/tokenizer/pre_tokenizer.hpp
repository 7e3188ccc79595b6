#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "signals/tokenizer/error.hpp"

namespace plovrek::signals::tokenizer {

// A pre-tokeniser of tokenizer.json (BertPreTokenizer, Whitespace, WhitespaceSplit,
// Split, ByteLevel, Sequence): cuts normalised text into the words the model sees.
// Immutable after load.
class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces every piece by its sub-pieces; empty pieces are dropped.
  virtual Result<void> pre_tokenize(std::vector<std::string>& pieces) const = 0;
};

// Builds the "pre_tokenizer" member; null gives nullptr (the text is one word).
Result<std::unique_ptr<const PreTokenizer>> make_pre_tokenizer(const nlohmann::json& config);

// The byte-level alphabet: every byte as one printable code point, as byte-level BPE maps them.
std::string byte_level_encode(std::string_view bytes);

}  // namespace plovrek::signals::tokenizer
