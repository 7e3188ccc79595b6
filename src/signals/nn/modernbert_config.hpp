#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "signals/nn/error.hpp"

namespace plovrek::signals::nn {

enum class Pooling { Cls, Mean };

// The classification part of a ModernBERT config.json. The head has one output per `id2label`
// entry.
struct ModernBertClassifierConfig {
  std::map<std::string, std::string> id2label;
  std::map<std::string, std::string> label2id;
  Pooling pooling = Pooling::Cls;
};

// The keys of a ModernBERT config.json the encoder needs. The sizes are required; the rest take
// the published defaults.
struct ModernBertConfig {
  std::size_t vocab_size = 0;
  std::size_t hidden_size = 0;
  std::size_t num_hidden_layers = 0;
  std::size_t num_attention_heads = 0;
  std::size_t intermediate_size = 0;
  std::size_t max_position_embeddings = 8192;
  double layer_norm_eps = 1e-5;  // `layer_norm_eps`, else `norm_eps`
  std::size_t pad_token_id = 0;
  std::size_t global_attn_every_n_layers = 3;
  double global_rope_theta = 160000.0;
  std::size_t local_attention = 128;
  double local_rope_theta = 10000.0;
  std::optional<ModernBertClassifierConfig> classifier;
};

// Reads the encoder keys of a parsed config.json; `classifier` stays empty. Fails on a
// non-object, a missing size, a key of the wrong type or heads that do not divide the width.
Result<ModernBertConfig> parse_modernbert_config(const nlohmann::json& root);

// The classifier part, read leniently: string `id2label` values are taken and others skipped;
// `label2id` values become their JSON text without surrounding quotes (a number 1 gives "1");
// MEAN pooling when `classifier_pooling` lower-cases to "mean", else CLS. Nothing when
// `id2label` is missing or not an object.
std::optional<ModernBertClassifierConfig> build_modernbert_classifier_config(
    const nlohmann::json& root);

}  // namespace plovrek::signals::nn
