/*
 * Runs a transformer encoder and a classification head over token sequences, using weights that
 * are spans into a shared weight store. Input is checked first, then encode_packed lays the rows
 * of the sequences end to end in one matrix. Norms and linear layers run over that whole matrix,
 * while attention and the classification head walk it sequence by sequence with a running row
 * offset, so the sequences must keep the same order throughout. A single sequence takes the same
 * path as a batch of one.
 */
#include "signals/nn/modernbert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "signals/nn/ops.hpp"
#include "signals/nn/threads.hpp"

namespace plovrek::signals::nn {

namespace {

// cos and sin of position · θ^(−2j/d) for j < d/2, [length, d/2] each.
void rotary_table(double theta, std::size_t d, std::size_t length, std::vector<float>& cos,
                  std::vector<float>& sin) {
  const std::size_t half = d / 2;
  cos.resize(length * half);
  sin.resize(length * half);
  for (std::size_t j = 0; j < half; ++j) {
    // Computed in double and narrowed only when stored. For theta 10000 and d = 4, j = 1 gives
    // 10000^(-2/4) = 0.01, so position 3 has the angle 0.03.
    const double inv_freq =
        1.0 / std::pow(theta, static_cast<double>(2 * j) / static_cast<double>(d));
    for (std::size_t p = 0; p < length; ++p) {
      const double angle = static_cast<double>(p) * inv_freq;
      cos[p * half + j] = static_cast<float>(std::cos(angle));
      sin[p * half + j] = static_cast<float>(std::sin(angle));
    }
  }
}

// Rotate-half RoPE on every head of x[length, heads * d] in place, rows `stride` floats apart.
void apply_rotary(float* x, std::size_t stride, std::size_t length, std::size_t heads,
                  std::size_t d, const std::vector<float>& cos, const std::vector<float>& sin) {
  const std::size_t half = d / 2;
  for (std::size_t p = 0; p < length; ++p) {
    const float* c = cos.data() + p * half;
    const float* s = sin.data() + p * half;
    for (std::size_t head = 0; head < heads; ++head) {
      float* v = x + p * stride + head * d;
      for (std::size_t j = 0; j < half; ++j) {
        // Element j pairs with j + d/2, so for d = 4 the pairs are (0, 2) and (1, 3). Both old
        // values are read before either is written, because each result needs both. Position 0 has
        // cos 1 and sin 0 and stays unchanged.
        const float a = v[j];
        const float b = v[j + half];
        v[j] = a * c[j] - b * s[j];
        v[j + half] = b * c[j] + a * s[j];
      }
    }
  }
}

void layer_norm(float* x, std::size_t rows, std::size_t width, std::span<const float> gain,
                std::span<const float> bias, float eps) {
  if (gain.empty()) return;  // identity (the first layer's attention norm)
  ops::layer_norm(x, rows, width, gain, bias, eps);
}

}  // namespace

Result<std::shared_ptr<const ModernBertClassifier>> ModernBertClassifier::load(
    const WeightView& weights, const ModernBertConfig& config) {
  std::shared_ptr<ModernBertClassifier> model(new ModernBertClassifier());
  model->config_ = config;
  model->store_ = weights.store();
  model->labels_ = config.classifier ? config.classifier->id2label.size() : 0;
  const std::size_t h = config.hidden_size;
  const std::size_t inner = config.intermediate_size;
  std::optional<Error> error;
  // Keeps the first error and turns later calls into no-ops that return empty spans, so the
  // tensors can be listed without a check after each one. The error is tested once before the
  // model is returned.
  auto take = [&](const WeightView& view, std::string_view name,
                  std::initializer_list<std::size_t> shape) -> std::span<const float> {
    if (error) return {};
    auto t = view.get_f32(name, shape);
    if (!t) {
      error = t.error();
      return {};
    }
    return *t;
  };
  auto optional_bias = [&](const WeightView& view, std::size_t width) -> std::span<const float> {
    if (!view.contains("bias")) return {};
    return take(view, "bias", {width});
  };
  auto norm = [&](const WeightView& view) -> Norm {
    return {take(view, "weight", {h}), optional_bias(view, h)};
  };
  auto dense = [&](const WeightView& view, std::size_t out, std::size_t in) -> Dense {
    return {take(view, "weight", {out, in}), optional_bias(view, out)};
  };
  auto packed = [&](const WeightView& view, std::size_t out, std::size_t in) {
    const auto weight = take(view, "weight", {out, in});
    const auto bias = optional_bias(view, out);
    // Looked up again because the span from take does not tell whether the tensor lies in a mapped
    // file, which PackedLinear is told through its storage argument.
    const auto stored = view.get("weight");
    const auto storage = stored && (*stored)->mapped ? PackedLinear::Storage::FileMapped
                                                     : PackedLinear::Storage::InMemory;
    return PackedLinear(weight, bias, out, in, storage);
  };

  const WeightView root = weights.view("model");
  model->tokens_ = take(root, "embeddings.tok_embeddings.weight", {config.vocab_size, h});
  model->embedding_norm_ = norm(root.view("embeddings.norm"));
  // Stops at the first layer with an error, since nothing read after it would be used.
  for (std::size_t i = 0; i < config.num_hidden_layers && !error; ++i) {
    const WeightView layer = root.view(fmt::format("layers.{}", i));
    Layer l;
    // Layer 0 keeps an empty gain, which layer_norm treats as identity, so the checkpoint need not
    // hold this tensor.
    if (i > 0) l.attn_norm = norm(layer.view("attn_norm"));
    // Three times the width because query, key and value come from one projection, in that order
    // within a row.
    l.wqkv = packed(layer.view("attn.Wqkv"), 3 * h, h);
    l.wo = packed(layer.view("attn.Wo"), h, h);
    l.mlp_norm = norm(layer.view("mlp_norm"));
    l.wi = packed(layer.view("mlp.Wi"), 2 * inner, h);
    l.mlp_wo = packed(layer.view("mlp.Wo"), h, inner);
    // With n = 3, layers 0, 3 and 6 are global and the others local. A zero n would divide by zero
    // here; parse_modernbert_config rejects it.
    l.global = i % config.global_attn_every_n_layers == 0;
    model->layers_.push_back(l);
  }
  model->final_norm_ = norm(root.view("final_norm"));
  model->head_dense_ = dense(weights.view("head.dense"), h, h);
  model->head_norm_ = norm(weights.view("head.norm"));
  const WeightView classifier = weights.view("classifier");
  model->classifier_ = {take(classifier, "weight", {model->labels_, h}),
                        optional_bias(classifier, model->labels_)};
  if (error) return std::unexpected(*error);
  return std::shared_ptr<const ModernBertClassifier>(std::move(model));
}

// Builds the tables for the longest sequence, and a separate mask for each sequence. A mask takes
// length squared floats, so 1000 tokens need a million of them.
ModernBertClassifier::LayerInputs ModernBertClassifier::layer_inputs(
    bool global, std::span<const Sequence> batch, std::size_t longest) const {
  const std::size_t d = config_.hidden_size / config_.num_attention_heads;
  LayerInputs in;
  rotary_table(global ? config_.global_rope_theta : config_.local_rope_theta, d, longest, in.cos,
               in.sin);
  // Padded keys, and on local layers keys outside the window.
  const std::size_t window = config_.local_attention / 2;
  in.bias.reserve(batch.size());
  for (const Sequence& sequence : batch) {
    const std::size_t length = sequence.mask.size();
    std::vector<float>& bias = in.bias.emplace_back(length * length, 0.0f);
    for (std::size_t i = 0; i < length; ++i) {
      for (std::size_t j = 0; j < length; ++j) {
        // The indices are unsigned, so the smaller is subtracted from the larger to avoid wrapping
        // around.
        const std::size_t distance = i > j ? i - j : j - i;
        // The test is on the key j, not the query i: a padded token still gets an output row, but
        // no other token attends to it. With local_attention 128 the window is 64, so a key 64
        // positions away is kept and one 65 away is masked.
        if (sequence.mask[j] == 0 || (!global && distance > window)) {
          // The lowest finite float rather than negative infinity; it is added to the score.
          bias[i * length + j] = std::numeric_limits<float>::lowest();
        }
      }
    }
  }
  return in;
}

// Projects the rows of the whole batch at once, then scores each sequence by itself, so tokens
// never attend across sequences. The result goes to context, and the caller applies the output
// projection.
void ModernBertClassifier::attention(const Layer& layer, const float* x,
                                     std::span<const Sequence> batch, const LayerInputs& in,
                                     float* context) const {
  const std::size_t h = config_.hidden_size;
  const std::size_t heads = config_.num_attention_heads;
  const std::size_t d = h / heads;
  std::size_t rows = 0;
  for (const Sequence& sequence : batch) rows += sequence.ids.size();
  // Each row is [q, k, v]; the rotary embedding turns q and k where they are.
  std::vector<float> qkv(rows * 3 * h);
  layer.wqkv.apply(x, rows, qkv.data());
  // A local layer scores only the keys within its window of each query; the mask gives the rest
  // no weight in either case.
  const std::size_t window = layer.global ? 0 : config_.local_attention / 2;
  std::size_t first = 0;
  for (std::size_t s = 0; s < batch.size(); ++s) {
    const std::size_t length = batch[s].ids.size();
    float* q = qkv.data() + first * 3 * h;
    // Positions restart at 0 for each sequence. The stride of 3h steps over the key and value
    // parts of a row; the values are not rotated.
    apply_rotary(q, 3 * h, length, heads, d, in.cos, in.sin);
    apply_rotary(q + h, 3 * h, length, heads, d, in.cos, in.sin);
    ops::attention(
        {q, q + h, q + 2 * h, 3 * h, 1, length, heads, d, in.bias[s].data(), 0, length, window},
        context + first * h);
    first += length;
  }
}

// Guards what the later steps assume without testing: CLS pooling reads row 0, the masks are sized
// by mask.size() while attention uses ids.size(), and each id is an index into the embedding
// table.
Result<void> ModernBertClassifier::check(const Sequence& sequence) const {
  if (sequence.ids.empty()) return fail("empty input");
  if (sequence.mask.size() != sequence.ids.size()) {
    return fail(fmt::format("input of {} ids and {} mask values does not match",
                            sequence.ids.size(), sequence.mask.size()));
  }
  for (std::uint32_t id : sequence.ids) {
    if (id >= config_.vocab_size) {
      return fail(
          fmt::format("token id {} is outside the vocabulary of {}", id, config_.vocab_size));
    }
  }
  return {};
}

// Expects sequences that passed check. The result has one row per token, padded ones included, so
// the caller finds a sequence by summing the lengths before it: with lengths 5 and 3, the second
// starts at row 5.
std::vector<float> ModernBertClassifier::encode_packed(std::span<const Sequence> batch) const {
  refresh_team();
  std::size_t rows = 0, longest = 0;
  for (const Sequence& sequence : batch) {
    rows += sequence.ids.size();
    longest = std::max(longest, sequence.ids.size());
  }
  const std::size_t h = config_.hidden_size;
  const std::size_t inner = config_.intermediate_size;
  const float eps = static_cast<float>(config_.layer_norm_eps);
  std::vector<float> x(rows * h);
  std::size_t row = 0;
  for (const Sequence& sequence : batch) {
    for (std::uint32_t id : sequence.ids) {
      // The id is widened before the multiplication so that the offset is computed in size_t.
      const float* token = tokens_.data() + static_cast<std::size_t>(id) * h;
      std::copy(token, token + h, x.data() + row++ * h);
    }
  }
  layer_norm(x.data(), rows, h, embedding_norm_.gain, embedding_norm_.bias, eps);

  // The rotary tables and masks depend only on the lengths and the layer's kind: made once a
  // pass for each kind the model has.
  std::optional<LayerInputs> global_inputs, local_inputs;
  // Done before the layer loop, so that loop can dereference the optional of its kind without a
  // test.
  for (const Layer& layer : layers_) {
    auto& inputs = layer.global ? global_inputs : local_inputs;
    if (!inputs) inputs = layer_inputs(layer.global, batch, longest);
  }

  std::vector<float> normed(rows * h), context(rows * h);
  std::vector<float> gated(rows * 2 * inner), activated(rows * inner);
  for (const Layer& layer : layers_) {
    refresh_team();  // the share of the processors may have changed since the last layer
    // The norm works in place, so it gets a copy and x keeps the residual that the output
    // projection accumulates onto.
    normed = x;
    layer_norm(normed.data(), rows, h, layer.attn_norm.gain, layer.attn_norm.bias, eps);
    attention(layer, normed.data(), batch, layer.global ? *global_inputs : *local_inputs,
              context.data());
    layer.wo.apply(context.data(), rows, x.data(), PackedLinear::Epilogue::Accumulate);

    // Copied anew because x now includes the attention result, which the MLP must see.
    normed = x;
    layer_norm(normed.data(), rows, h, layer.mlp_norm.gain, layer.mlp_norm.bias, eps);
    layer.wi.apply(normed.data(), rows, gated.data());
    // Wi's output is [a, g] per row: GELU(a) · g.
    for (std::size_t r = 0; r < rows; ++r) {
      // A gated row is 2 · inner wide and an activated row is inner wide, hence the two different
      // row offsets.
      const float* a = gated.data() + r * 2 * inner;
      ops::gelu_gate(a, a + inner, inner, activated.data() + r * inner);
    }
    layer.mlp_wo.apply(activated.data(), rows, x.data(), PackedLinear::Epilogue::Accumulate);
  }
  layer_norm(x.data(), rows, h, final_norm_.gain, final_norm_.bias, eps);
  return x;
}

Result<std::vector<float>> ModernBertClassifier::encode(std::span<const std::uint32_t> ids,
                                                        std::span<const std::uint32_t> mask) const {
  const Sequence sequence{ids, mask};
  if (auto checked = check(sequence); !checked) return std::unexpected(checked.error());
  return encode_packed(std::span(&sequence, 1));
}

// Pools the hidden rows into one vector, then applies the head's dense layer, GELU, norm and the
// classifier. hidden must point at the sequence's own first row.
std::vector<float> ModernBertClassifier::classify(const float* hidden,
                                                  const Sequence& sequence) const {
  const std::size_t h = config_.hidden_size;
  const std::size_t length = sequence.ids.size();
  std::vector<float> pooled(h, 0.0f);
  const bool mean = config_.classifier && config_.classifier->pooling == Pooling::Mean;
  if (mean) {
    double total = 0.0;
    for (std::size_t r = 0; r < length; ++r) {
      // Padded rows count neither in the sum nor in the divisor: a mask of 1, 1, 0 gives the sum
      // of two rows divided by 2.
      if (sequence.mask[r] == 0) continue;
      total += 1.0;
      for (std::size_t c = 0; c < h; ++c) pooled[c] += hidden[r * h + c];
    }
    // With every token masked the pooled vector stays zero instead of being divided by zero.
    if (total > 0.0) {
      for (float& value : pooled) value = static_cast<float>(value / total);
    }
  } else {
    // CLS pooling takes the first token's row, whatever its mask value. A config without a
    // classifier part also ends up here.
    std::copy(hidden, hidden + h, pooled.begin());
  }
  std::vector<float> dense(h);
  ops::linear(pooled.data(), 1, h, head_dense_.weight, head_dense_.bias, h, dense.data());
  for (float& value : dense) value = ops::gelu_erf(value);
  layer_norm(dense.data(), 1, h, head_norm_.gain, head_norm_.bias,
             static_cast<float>(config_.layer_norm_eps));
  std::vector<float> logits(labels_);
  // Without labels the logits are empty and the classifier weights are not touched.
  if (labels_ > 0) {
    ops::linear(dense.data(), 1, h, classifier_.weight, classifier_.bias, labels_, logits.data());
  }
  return logits;
}

Result<std::vector<float>> ModernBertClassifier::forward(
    std::span<const std::uint32_t> ids, std::span<const std::uint32_t> mask) const {
  auto hidden = encode(ids, mask);
  if (!hidden) return std::unexpected(hidden.error());
  return classify(hidden->data(), {ids, mask});
}

// Failed sequences are left out of the pass, so one bad input does not spoil the others. index
// maps each kept sequence to its place in the batch: if the second of three fails, index is 0, 2
// and the results go to those slots.
std::vector<Result<std::vector<float>>> ModernBertClassifier::forward_batch(
    std::span<const Sequence> batch) const {
  std::vector<Result<std::vector<float>>> out(batch.size());
  std::vector<Sequence> valid;
  std::vector<std::size_t> index;
  for (std::size_t s = 0; s < batch.size(); ++s) {
    if (auto checked = check(batch[s]); !checked) {
      out[s] = std::unexpected(checked.error());
    } else {
      valid.push_back(batch[s]);
      index.push_back(s);
    }
  }
  if (valid.empty()) return out;
  const std::vector<float> hidden = encode_packed(valid);
  std::size_t first = 0;
  for (std::size_t k = 0; k < valid.size(); ++k) {
    out[index[k]] = classify(hidden.data() + first * config_.hidden_size, valid[k]);
    // Advances by the full length, padding included, to match the row layout of encode_packed.
    first += valid[k].ids.size();
  }
  return out;
}

}  // namespace plovrek::signals::nn
