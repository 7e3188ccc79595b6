#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "signals/nn/error.hpp"

namespace plovrek::signals::nn {

enum class Activation { GeluErf, GeluTanh, Relu };

// The keys of a BERT config.json the encoder needs. The sizes are required; the rest
// take BERT's published defaults.
struct BertConfig {
  std::size_t vocab_size = 0;
  std::size_t hidden_size = 0;
  std::size_t num_hidden_layers = 0;
  std::size_t num_attention_heads = 0;
  std::size_t intermediate_size = 0;
  std::size_t max_position_embeddings = 0;
  std::size_t type_vocab_size = 2;
  double layer_norm_eps = 1e-12;
  std::size_t pad_token_id = 0;
  std::string hidden_act = "gelu";
  Activation activation = Activation::GeluErf;
  std::string position_embedding_type = "absolute";
  std::string model_type = "bert";
};

// Parses config.json text. Fails on invalid JSON, a missing size, a hidden size that
// the heads do not divide, an unknown `hidden_act` or a position type other than
// "absolute".
Result<BertConfig> parse_bert_config(std::string_view text);

}  // namespace plovrek::signals::nn
