#include "src/signals/nn/bert_config.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

namespace plovrek::signals::nn {

namespace {

Result<std::size_t> size_field(const nlohmann::json& root, const char* key,
                               std::optional<std::size_t> fallback) {
  const auto it = root.find(key);
  if (it == root.end() || it->is_null()) {
    if (fallback) return *fallback;
    return fail(fmt::format("missing field `{}`", key));
  }
  if (!it->is_number_unsigned()) {
    return fail(fmt::format("field `{}` must be a non-negative integer", key));
  }
  return it->get<std::size_t>();
}

Result<std::string> string_field(const nlohmann::json& root, const char* key,
                                 const char* fallback) {
  const auto it = root.find(key);
  if (it == root.end() || it->is_null()) return std::string(fallback);
  if (!it->is_string()) return fail(fmt::format("field `{}` must be a string", key));
  return it->get<std::string>();
}

}  // namespace

Result<BertConfig> parse_bert_config(std::string_view text) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (!root.is_object()) return fail("config is not a JSON object");
  BertConfig config;
  struct Size {
    const char* key;
    std::size_t* out;
    std::optional<std::size_t> fallback;
  };
  const Size sizes[] = {
      {"vocab_size", &config.vocab_size, std::nullopt},
      {"hidden_size", &config.hidden_size, std::nullopt},
      {"num_hidden_layers", &config.num_hidden_layers, std::nullopt},
      {"num_attention_heads", &config.num_attention_heads, std::nullopt},
      {"intermediate_size", &config.intermediate_size, std::nullopt},
      {"max_position_embeddings", &config.max_position_embeddings, std::nullopt},
      {"type_vocab_size", &config.type_vocab_size, 2},
      {"pad_token_id", &config.pad_token_id, 0},
  };
  for (const Size& s : sizes) {
    auto value = size_field(root, s.key, s.fallback);
    if (!value) return std::unexpected(value.error());
    *s.out = *value;
  }
  if (const auto eps = root.find("layer_norm_eps"); eps != root.end() && !eps->is_null()) {
    if (!eps->is_number()) return fail("field `layer_norm_eps` must be a number");
    config.layer_norm_eps = eps->get<double>();
  }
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
  if (config.hidden_size == 0 || config.num_attention_heads == 0 ||
      config.hidden_size % config.num_attention_heads != 0) {
    return fail(fmt::format("hidden_size {} is not a multiple of num_attention_heads {}",
                            config.hidden_size, config.num_attention_heads));
  }
  if (config.type_vocab_size == 0) return fail("type_vocab_size must be at least 1");
  return config;
}

}  // namespace plovrek::signals::nn
