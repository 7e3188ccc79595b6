/*
 * Loads a BERT-style encoder from named weights and runs it over a batch of token sequences,
 * returning one hidden vector per token. forward cuts a rectangular batch into sequences and
 * passes them to forward_packed, which checks them, sums the embeddings and runs the layers.
 * Sequences lie one after another as rows of a single matrix: attention stays within each
 * sequence, while the dense products and norms take all rows at once. The working buffers belong
 * to the call, and the forward methods are const.
 */
#include "signals/nn/bert.hpp"

#include <fmt/format.h>

#include <array>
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

// A tensor that cannot be found counts as InMemory here; reporting it is left to take in load.
PackedLinear::Storage storage_of(const WeightView& view, std::string_view name) {
  const auto t = view.get(name);
  return t && (*t)->mapped ? PackedLinear::Storage::FileMapped : PackedLinear::Storage::InMemory;
}

PackedLinear::Epilogue epilogue_of(Activation activation) {
  switch (activation) {
    case Activation::GeluErf:
      return PackedLinear::Epilogue::GeluErf;
    case Activation::GeluTanh:
      return PackedLinear::Epilogue::GeluTanh;
    case Activation::Relu:
      return PackedLinear::Epilogue::Relu;
  }
  return PackedLinear::Epilogue::GeluErf;
}

}  // namespace

Result<std::shared_ptr<const BertEncoder>> BertEncoder::load(const WeightView& weights,
                                                             const BertConfig& config) {
  std::shared_ptr<BertEncoder> encoder(new BertEncoder());
  encoder->config_ = config;
  // Keeps the store with the encoder: the tables and norm parameters taken below are spans, which
  // own nothing, so the memory they point to must outlive the encoder.
  encoder->store_ = weights.store();
  const std::size_t h = config.hidden_size;
  const std::size_t inner = config.intermediate_size;
  std::optional<Error> error;
  // Remembers the first failure and from then on returns empty spans without looking anything up.
  // The loading code can so run straight through and test error once at the end, though
  // PackedLinear may meanwhile be built from empty spans.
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
    // The choice made for the gain also decides the name of the bias, so the two spellings are not
    // mixed within one norm. With neither name present, weight is requested and its lookup fails.
    const bool legacy = !view.contains("weight") && view.contains("gamma");
    return {take(view, legacy ? "gamma" : "weight", {h}),
            take(view, legacy ? "beta" : "bias", {h})};
  };
  // Weights are stored with one row per output. With a hidden size of 768 and an inner size of
  // 3072, the intermediate weight is [3072, 768] and the output weight [768, 3072].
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
    // Query, key and value as one product: their columns side by side in each row.
    std::array<PackedLinear::Part, 3> parts;
    std::size_t part = 0;
    // The order is fixed by attention, which expects query, key and value at columns 0, h and 2h
    // of each product row.
    for (const char* name : {"query", "key", "value"}) {
      const WeightView projection = self.view(name);
      parts[part++] = {take(projection, "weight", {h, h}), take(projection, "bias", {h}), h};
    }
    // The storage kind is read from the query weight and applied to the joint product of all
    // three.
    l.qkv = PackedLinear(parts, h, storage_of(self.view("query"), "weight"));
    l.attention_output = dense(layer.view("attention.output.dense"), h, h);
    l.attention_norm = norm(layer.view("attention.output.LayerNorm"));
    l.intermediate = dense(layer.view("intermediate.dense"), inner, h);
    l.output = dense(layer.view("output.dense"), h, inner);
    l.output_norm = norm(layer.view("output.LayerNorm"));
    encoder->layers_.push_back(l);
  }
  // A partly filled encoder is dropped here, so callers get either all layers or the first error.
  if (error) return std::unexpected(*error);
  return std::shared_ptr<const BertEncoder>(std::move(encoder));
}

// Projects all rows in one product, then attends to each sequence separately so that tokens of
// different sequences do not mix. The caller provides room for rows * 3h floats in qkv and rows *
// h in context.
void BertEncoder::attention(const Layer& layer, const float* x, const float* key_bias,
                            std::span<const Sequence> batch, std::size_t rows, float* qkv,
                            float* context) const {
  const std::size_t h = config_.hidden_size;
  const std::size_t heads = config_.num_attention_heads;
  layer.qkv.apply(x, rows, qkv);
  std::size_t first = 0;
  for (const Sequence& sequence : batch) {
    const std::size_t length = sequence.ids.size();
    // With sequences of 3 and 2 tokens, the second starts at row 3: its queries begin at qkv + 9h,
    // its mask at key_bias + 3 and its output at context + 3h.
    const float* q = qkv + first * 3 * h;
    // Query, key and value share a row, so they start h apart and the next row follows after 3h.
    // Each head gets h / heads columns, for example 768 / 12 = 64.
    ops::attention(
        {q, q + h, q + 2 * h, 3 * h, 1, length, heads, h / heads, key_bias + first, length, 0, 0},
        context + first * h);
    first += length;
  }
}

// Padding tokens keep their rows here, so the result has batch * length rows and token t of
// sequence b starts at (b * length + t) * h.
Result<std::vector<float>> BertEncoder::forward(std::span<const std::uint32_t> ids,
                                                std::span<const std::uint32_t> mask,
                                                std::size_t batch, std::size_t length) const {
  if (batch == 0 || length == 0) return fail("empty input");
  if (ids.size() != batch * length || mask.size() != batch * length) {
    return fail(fmt::format("input of {} ids and {} mask values does not match [{}, {}]",
                            ids.size(), mask.size(), batch, length));
  }
  std::vector<Sequence> sequences;
  sequences.reserve(batch);
  for (std::size_t b = 0; b < batch; ++b) {
    // The subspans refer to the caller's arrays and copy nothing.
    sequences.push_back({ids.subspan(b * length, length), mask.subspan(b * length, length)});
  }
  return forward_packed(sequences);
}

// The result holds the rows of the sequences in batch order, without gaps: lengths 3 and 2 give 5
// rows. The whole batch is checked before any computing, and one bad sequence fails all of it.
Result<std::vector<float>> BertEncoder::forward_packed(std::span<const Sequence> batch) const {
  refresh_team();
  if (batch.empty()) return fail("empty input");
  std::size_t rows = 0;
  for (const Sequence& sequence : batch) {
    const std::size_t length = sequence.ids.size();
    if (length == 0) return fail("empty input");
    if (sequence.mask.size() != length) {
      return fail(fmt::format("input of {} ids and {} mask values does not match [1, {}]", length,
                              sequence.mask.size(), length));
    }
    // The position within a sequence selects a row of the position table directly, so a longer
    // sequence would read past its end.
    if (length > config_.max_position_embeddings) {
      return fail(fmt::format("sequence of {} tokens is longer than max_position_embeddings {}",
                              length, config_.max_position_embeddings));
    }
    for (std::uint32_t id : sequence.ids) {
      // Ids index the word table unchecked in the embedding loop, so even an id equal to
      // vocab_size must be refused here.
      if (id >= config_.vocab_size) {
        return fail(
            fmt::format("token id {} is outside the vocabulary of {}", id, config_.vocab_size));
      }
    }
    rows += length;
  }
  const std::size_t h = config_.hidden_size;
  const float eps = static_cast<float>(config_.layer_norm_eps);
  std::vector<float> x(rows * h);
  // Additive key mask: padded keys get the lowest float, so softmax gives them 0.
  std::vector<float> key_bias(rows);
  std::size_t r = 0;
  for (const Sequence& sequence : batch) {
    // t restarts with each sequence because positions count from its own start, while r runs on
    // through the packed rows.
    for (std::size_t t = 0; t < sequence.ids.size(); ++t, ++r) {
      const float* word = word_.data() + sequence.ids[t] * h;
      const float* position = position_.data() + t * h;
      float* out = x.data() + r * h;
      // token_type_ is read at its first row for each token, so all tokens count as type 0.
      for (std::size_t c = 0; c < h; ++c) out[c] = word[c] + position[c] + token_type_[c];
      key_bias[r] = sequence.mask[t] != 0 ? 0.0f : std::numeric_limits<float>::lowest();
    }
  }
  ops::layer_norm(x.data(), rows, h, embedding_norm_.gain, embedding_norm_.bias, eps);

  const std::size_t inner = config_.intermediate_size;
  // Allocated once and overwritten by each layer in turn, so nothing in them carries over between
  // layers.
  std::vector<float> qkv(rows * 3 * h), context(rows * h), intermediate(rows * inner);
  const PackedLinear::Epilogue activation = epilogue_of(config_.activation);
  for (const Layer& layer : layers_) {
    refresh_team();  // the share of the processors may have changed since the last layer
    attention(layer, x.data(), key_bias.data(), batch, rows, qkv.data(), context.data());
    // Accumulate adds the product to what x already holds, which forms the residual connection. x
    // must therefore still contain the layer's input, and this is why attention writes to context
    // instead.
    layer.attention_output.apply(context.data(), rows, x.data(),
                                 PackedLinear::Epilogue::Accumulate);
    ops::layer_norm(x.data(), rows, h, layer.attention_norm.gain, layer.attention_norm.bias, eps);
    // The activation is applied as part of this product, so intermediate already holds activated
    // values when the next line reads it.
    layer.intermediate.apply(x.data(), rows, intermediate.data(), activation);
    // The second residual: the product is added to the normalised attention result still in x.
    layer.output.apply(intermediate.data(), rows, x.data(), PackedLinear::Epilogue::Accumulate);
    // Normalisation follows each addition, so the last layer's output is already normalised and
    // needs no final step.
    ops::layer_norm(x.data(), rows, h, layer.output_norm.gain, layer.output_norm.bias, eps);
  }
  // Rows of masked tokens are returned as well, and no pooling is done; the caller needs its own
  // mask to leave them out.
  return x;
}

}  // namespace plovrek::signals::nn
