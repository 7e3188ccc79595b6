/*
 * Turns the text of a config.json into a checked BertConfig. The text is parsed to a JSON object,
 * the sizes are read through one table, then the optional number and strings, and last come the
 * checks that need values already read. The first failure ends the parse, so a caller gets either
 * a complete config or one error message.
 */
#include "signals/nn/bert_config.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "signals/nn/config_fields.hpp"

namespace plovrek::signals::nn {

Result<BertConfig> parse_bert_config(std::string_view text) {
  nlohmann::json root;
  // The JSON library reports bad syntax by throwing; catching it here keeps failures in the
  // Result.
  try {
    root = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (!root.is_object()) return fail("config is not a JSON object");
  BertConfig config;
  // Each row points into the local `config`, so reading the table fills it directly. Rows are read
  // in order, which decides the missing key that is reported.
  const SizeField sizes[] = {
      {"vocab_size", &config.vocab_size, std::nullopt},
      {"hidden_size", &config.hidden_size, std::nullopt},
      {"num_hidden_layers", &config.num_hidden_layers, std::nullopt},
      {"num_attention_heads", &config.num_attention_heads, std::nullopt},
      {"intermediate_size", &config.intermediate_size, std::nullopt},
      {"max_position_embeddings", &config.max_position_embeddings, std::nullopt},
      {"type_vocab_size", &config.type_vocab_size, 2},
      {"pad_token_id", &config.pad_token_id, 0},
  };
  if (auto read = read_size_fields(root, sizes); !read) return std::unexpected(read.error());
  auto eps = number_field(root, "layer_norm_eps");
  if (!eps) return std::unexpected(eps.error());
  // The outer layer is the error, the inner one presence: an absent or null key leaves the
  // struct's 1e-12.
  if (*eps) config.layer_norm_eps = **eps;
  auto act = string_field(root, "hidden_act", "gelu");
  auto position = string_field(root, "position_embedding_type", "absolute");
  auto model_type = string_field(root, "model_type", "bert");
  if (!act) return std::unexpected(act.error());
  if (!position) return std::unexpected(position.error());
  if (!model_type) return std::unexpected(model_type.error());
  config.hidden_act = *act;
  config.position_embedding_type = *position;
  config.model_type = *model_type;
  if (config.hidden_act == "gelu") {
    config.activation = Activation::GeluErf;
  } else if (config.hidden_act == "gelu_new" || config.hidden_act == "gelu_pytorch_tanh") {
    config.activation = Activation::GeluTanh;
  } else if (config.hidden_act == "relu") {
    config.activation = Activation::Relu;
  } else {
    return fail(fmt::format("unsupported hidden_act '{}'", config.hidden_act));
  }
  if (config.position_embedding_type != "absolute") {
    return fail(
        fmt::format("unsupported position_embedding_type '{}'", config.position_embedding_type));
  }
  // For example, 768 over 12 heads passes with 64 per head.
  if (auto split = check_head_split(config.hidden_size, config.num_attention_heads); !split) {
    return std::unexpected(split.error());
  }
  // The fallback of 2 covers only an absent or null key, so an explicit 0 gets this far. The
  // encoder gives every token type 0, which needs at least one row.
  if (config.type_vocab_size == 0) return fail("type_vocab_size must be at least 1");
  return config;
}

}  // namespace plovrek::signals::nn
