#include "signals/nn/bert.hpp"

#include <cblas.h>
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "signals/nn/ops.hpp"
#include "signals/nn/threads.hpp"

namespace plovrek::signals::nn {

namespace {

Result<std::span<const float>> tensor(const WeightView& view, std::string_view name,
                                      std::initializer_list<std::size_t> shape) {
  return view.get_f32(name, shape);
}

PackedLinear::Storage storage_of(const WeightView& view, std::string_view name) {
  const auto t = view.get(name);
  return t && (*t)->mapped ? PackedLinear::Storage::FileMapped : PackedLinear::Storage::InMemory;
}

}  // namespace

Result<std::shared_ptr<const BertEncoder>> BertEncoder::load(const WeightView& weights,
                                                             const BertConfig& config) {
  std::shared_ptr<BertEncoder> encoder(new BertEncoder());
  encoder->config_ = config;
  encoder->store_ = weights.store();
  const std::size_t h = config.hidden_size;
  const std::size_t inner = config.intermediate_size;
  std::optional<Error> error;
  auto take = [&](const WeightView& view, std::string_view name,
                  std::initializer_list<std::size_t> shape) -> std::span<const float> {
    if (error) return {};
    auto t = tensor(view, name, shape);
    if (!t) {
      error = t.error();
      return {};
    }
    return *t;
  };
  // LayerNorm parameters are `weight`/`bias`, or `gamma`/`beta` in older checkpoints.
  auto norm = [&](const WeightView& view) -> Norm {
    const bool legacy = !view.contains("weight") && view.contains("gamma");
    return {take(view, legacy ? "gamma" : "weight", {h}),
            take(view, legacy ? "beta" : "bias", {h})};
  };
  auto dense = [&](const WeightView& view, std::size_t out, std::size_t in) -> Dense {
    const auto weight = take(view, "weight", {out, in});
    const auto bias = take(view, "bias", {out});
    return PackedLinear(weight, bias, out, in, storage_of(view, "weight"));
  };

  const WeightView embeddings = weights.view("embeddings");
  encoder->word_ = take(embeddings, "word_embeddings.weight", {config.vocab_size, h});
  encoder->position_ =
      take(embeddings, "position_embeddings.weight", {config.max_position_embeddings, h});
  encoder->token_type_ =
      take(embeddings, "token_type_embeddings.weight", {config.type_vocab_size, h});
  encoder->embedding_norm_ = norm(embeddings.view("LayerNorm"));
  for (std::size_t i = 0; i < config.num_hidden_layers && !error; ++i) {
    const WeightView layer = weights.view(fmt::format("encoder.layer.{}", i));
    const WeightView self = layer.view("attention.self");
    Layer l;
    l.query = dense(self.view("query"), h, h);
    l.key = dense(self.view("key"), h, h);
    l.value = dense(self.view("value"), h, h);
    l.attention_output = dense(layer.view("attention.output.dense"), h, h);
    l.attention_norm = norm(layer.view("attention.output.LayerNorm"));
    l.intermediate = dense(layer.view("intermediate.dense"), inner, h);
    l.output = dense(layer.view("output.dense"), h, inner);
    l.output_norm = norm(layer.view("output.LayerNorm"));
    encoder->layers_.push_back(l);
  }
  if (error) return std::unexpected(*error);
  return std::shared_ptr<const BertEncoder>(std::move(encoder));
}

void BertEncoder::attention(const Layer& layer, const float* x, const float* key_bias,
                            std::size_t batch, std::size_t length, float* context) const {
  const std::size_t h = config_.hidden_size;
  const std::size_t heads = config_.num_attention_heads;
  const std::size_t d = h / heads;
  const std::size_t rows = batch * length;
  std::vector<float> q(rows * h), k(rows * h), v(rows * h);
  layer.query.apply(x, rows, q.data());
  layer.key.apply(x, rows, k.data());
  layer.value.apply(x, rows, v.data());
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const auto pairs = static_cast<std::ptrdiff_t>(batch * heads);
  const int n = static_cast<int>(length);
  const int ld = static_cast<int>(h);
  // One (sequence, head) pair per iteration; BLAS runs single-threaded inside the team.
  // Small inputs stay on the calling thread: waking a team costs more than it saves. (Unused
  // where OpenMP is off, as in the fuzz build.)
  [[maybe_unused]] const bool parallel = batch * heads * length * length * d >= (1u << 18);
#pragma omp parallel if (parallel)
  {
    std::vector<float> scores(length * length);
#pragma omp for schedule(static)
    for (std::ptrdiff_t p = 0; p < pairs; ++p) {
      const std::size_t b = static_cast<std::size_t>(p) / heads;
      const std::size_t head = static_cast<std::size_t>(p) % heads;
      const std::size_t offset = b * length * h + head * d;
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, static_cast<int>(d), scale,
                  q.data() + offset, ld, k.data() + offset, ld, 0.0f, scores.data(), n);
      ops::softmax_rows(scores.data(), length, length, key_bias + b * length, 0);
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, static_cast<int>(d), n, 1.0f,
                  scores.data(), n, v.data() + offset, ld, 0.0f, context + offset, ld);
    }
  }
}

Result<std::vector<float>> BertEncoder::forward(std::span<const std::uint32_t> ids,
                                                std::span<const std::uint32_t> mask,
                                                std::size_t batch, std::size_t length) const {
  apply_thread_setting();
  if (batch == 0 || length == 0) return fail("empty input");
  if (ids.size() != batch * length || mask.size() != batch * length) {
    return fail(fmt::format("input of {} ids and {} mask values does not match [{}, {}]",
                            ids.size(), mask.size(), batch, length));
  }
  if (length > config_.max_position_embeddings) {
    return fail(fmt::format("sequence of {} tokens is longer than max_position_embeddings {}",
                            length, config_.max_position_embeddings));
  }
  const std::size_t h = config_.hidden_size;
  const std::size_t rows = batch * length;
  for (std::size_t i = 0; i < rows; ++i) {
    if (ids[i] >= config_.vocab_size) {
      return fail(
          fmt::format("token id {} is outside the vocabulary of {}", ids[i], config_.vocab_size));
    }
  }
  const float eps = static_cast<float>(config_.layer_norm_eps);
  std::vector<float> x(rows * h);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* word = word_.data() + ids[r] * h;
    const float* position = position_.data() + (r % length) * h;
    float* out = x.data() + r * h;
    for (std::size_t c = 0; c < h; ++c) out[c] = word[c] + position[c] + token_type_[c];
  }
  ops::layer_norm(x.data(), rows, h, embedding_norm_.gain, embedding_norm_.bias, eps);

  // Additive key mask: padded keys get the lowest float, so softmax gives them 0.
  std::vector<float> key_bias(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    key_bias[r] = mask[r] != 0 ? 0.0f : std::numeric_limits<float>::lowest();
  }
  const std::size_t inner = config_.intermediate_size;
  std::vector<float> context(rows * h), projected(rows * h), intermediate(rows * inner);
  for (const Layer& layer : layers_) {
    attention(layer, x.data(), key_bias.data(), batch, length, context.data());
    layer.attention_output.apply(context.data(), rows, projected.data());
    ops::add(x.data(), projected.data(), rows * h);
    ops::layer_norm(x.data(), rows, h, layer.attention_norm.gain, layer.attention_norm.bias, eps);
    layer.intermediate.apply(x.data(), rows, intermediate.data());
    ops::activate(config_.activation, intermediate.data(), intermediate.size());
    layer.output.apply(intermediate.data(), rows, projected.data());
    ops::add(x.data(), projected.data(), rows * h);
    ops::layer_norm(x.data(), rows, h, layer.output_norm.gain, layer.output_norm.bias, eps);
  }
  return x;
}

}  // namespace plovrek::signals::nn
