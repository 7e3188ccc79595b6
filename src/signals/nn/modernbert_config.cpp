/*
 * Turns a parsed config.json into the settings of the encoder and, separately, of its classifier.
 * The encoder part is strict and returns the first error it meets, while the classifier part never
 * reports one and skips what it cannot use. The two are independent calls, so the caller has to
 * store the second result in the config's classifier field before loading a model that should
 * produce logits.
 */
#include "signals/nn/modernbert_config.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "signals/nn/config_fields.hpp"

namespace plovrek::signals::nn {

namespace {

std::string ascii_lower(std::string text) {
  // Taken as unsigned char because std::tolower is undefined for negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

Result<ModernBertConfig> parse_modernbert_config(const nlohmann::json& root) {
  if (!root.is_object()) return fail("config is not a JSON object");
  ModernBertConfig config;
  // A nullopt marks a key that must be present; the other entries give the value used when the key
  // is missing.
  const SizeField sizes[] = {
      {"vocab_size", &config.vocab_size, std::nullopt},
      {"hidden_size", &config.hidden_size, std::nullopt},
      {"num_hidden_layers", &config.num_hidden_layers, std::nullopt},
      {"num_attention_heads", &config.num_attention_heads, std::nullopt},
      {"intermediate_size", &config.intermediate_size, std::nullopt},
      {"max_position_embeddings", &config.max_position_embeddings, 8192},
      {"pad_token_id", &config.pad_token_id, 0},
      {"global_attn_every_n_layers", &config.global_attn_every_n_layers, 3},
      {"local_attention", &config.local_attention, 128},
  };
  if (auto read = read_size_fields(root, sizes); !read) return std::unexpected(read.error());
  auto layer_norm_eps = number_field(root, "layer_norm_eps");
  if (!layer_norm_eps) return std::unexpected(layer_norm_eps.error());
  // Read even when layer_norm_eps is present, so an error in norm_eps fails the parse in either
  // case.
  auto norm_eps = number_field(root, "norm_eps");
  if (!norm_eps) return std::unexpected(norm_eps.error());
  config.layer_norm_eps = layer_norm_eps->value_or(norm_eps->value_or(1e-5));
  auto global_theta = number_field(root, "global_rope_theta");
  if (!global_theta) return std::unexpected(global_theta.error());
  config.global_rope_theta = global_theta->value_or(160000.0);
  auto local_theta = number_field(root, "local_rope_theta");
  if (!local_theta) return std::unexpected(local_theta.error());
  config.local_rope_theta = local_theta->value_or(10000.0);

  if (auto split = check_head_split(config.hidden_size, config.num_attention_heads); !split) {
    return std::unexpected(split.error());
  }
  // Rotary embedding pairs the two halves of a head. Width 768 with 12 heads gives 64 and passes;
  // width 36 with 12 heads gives 3 and fails. The split is checked first, so this division leaves
  // no remainder.
  if ((config.hidden_size / config.num_attention_heads) % 2 != 0) {
    return fail(fmt::format("head size {} must be even for rotary embeddings",
                            config.hidden_size / config.num_attention_heads));
  }
  if (config.global_attn_every_n_layers == 0) {
    return fail("global_attn_every_n_layers must be at least 1");
  }
  return config;
}

std::optional<ModernBertClassifierConfig> build_modernbert_classifier_config(
    const nlohmann::json& root) {
  if (!root.is_object()) return std::nullopt;
  const auto id2label = root.find("id2label");
  if (id2label == root.end() || !id2label->is_object()) return std::nullopt;
  ModernBertClassifierConfig out;
  for (const auto& [key, value] : id2label->items()) {
    // A skipped value also lowers the number of outputs, which is the size of this map: {"0": "A",
    // "1": 5} gives one label.
    if (value.is_string()) out.id2label.emplace(key, value.get<std::string>());
  }
  if (const auto label2id = root.find("label2id");
      label2id != root.end() && label2id->is_object()) {
    for (const auto& [key, value] : label2id->items()) {
      std::string text = value.dump();
      const auto first = text.find_first_not_of('"');
      // The length runs from the first to the last character that is not a quote. The JSON string
      // "7" dumps as three characters, so both positions are 1 and the length is 1. Text made only
      // of quotes becomes empty.
      text = first == std::string::npos
                 ? std::string()
                 : text.substr(first, text.find_last_not_of('"') + 1 - first);
      out.label2id.emplace(key, std::move(text));
    }
  }
  if (const auto pooling = root.find("classifier_pooling");
      pooling != root.end() && pooling->is_string() &&
      ascii_lower(pooling->get<std::string>()) == "mean") {
    out.pooling = Pooling::Mean;
  }
  return out;
}

}  // namespace plovrek::signals::nn
