/*
 * Turns the "model" member into a WordPiece or BPE object, chosen by its type text alone, and
 * provides a vocabulary reader that refuses the whole map when one id is bad.
 */
#include "signals/tokenizer/model.hpp"

#include <fmt/format.h>

#include "signals/tokenizer/bpe.hpp"
#include "signals/tokenizer/json_fields.hpp"
#include "signals/tokenizer/wordpiece.hpp"

namespace plovrek::signals::tokenizer {

Result<Vocabulary> read_vocabulary(const nlohmann::json& config, std::string_view what) {
  const auto it = config.find("vocab");
  if (it == config.end() || !it->is_object()) {
    return fail(fmt::format("{}: field 'vocab' must be an object", what));
  }
  Vocabulary vocab;
  vocab.reserve(it->size());
  for (const auto& [token, id] : it->items()) {
    // The id is read as 64 bits before the range test, so 4294967296 is refused here instead of
    // wrapping to 0 in the 32-bit read below.
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > UINT32_MAX) {
      return fail(
          fmt::format("{}: vocab id of '{}' is not a 32-bit unsigned integer", what, token));
    }
    vocab.emplace(token, id.get<std::uint32_t>());
  }
  return vocab;
}

Result<std::unique_ptr<const Model>> make_model(const nlohmann::json& config) {
  const std::string type = json_fields::type_of(config);
  if (type == "WordPiece") return WordPiece::from_json(config);
  if (type == "BPE") return Bpe::from_json(config);
  return fail(fmt::format("unsupported model type '{}'", type));
}

}  // namespace plovrek::signals::tokenizer
