/*
 * Turns texts into fixed-width vectors and compares such vectors. Loading takes config, tokenizer
 * and weights in that order and stops at the first failure; ONNX assets skip all three and leave
 * the encoder null, which both embedding calls test to choose between byte profiles and BERT. On
 * the BERT path a text is tokenized, trimmed to its attended tokens, run through one packed
 * forward pass, averaged over those tokens and scaled to unit length.
 */
#include "signals/embedding/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "signals/nn/open_weights.hpp"
#include "signals/nn/padding.hpp"

namespace plovrek::signals::embedding {

namespace {

// Tokens a text is cut to, special tokens included: the window, at most 512, and never more than
// the model has positions for.
std::size_t max_tokens(std::size_t window, std::size_t positions) {
  // A zero window becomes a limit of one token. Otherwise the smallest value wins: window 1024
  // with 514 positions gives 512, window 128 gives 128.
  return window == 0 ? 1 : std::min({window, kMaxBertTokens, positions});
}

// The window sets the vector's length: longer text is cut, shorter text is filled up with zeros.
// Window 4 with "AB" gives {65/255, 66/255, 0, 0}. The result is not normalised.
std::vector<float> byte_profile(std::size_t window, std::string_view text) {
  std::vector<float> out(window == 0 ? 1 : window, 0.0f);
  const std::size_t n = std::min(out.size(), text.size());
  // Without the cast, bytes above 127 would turn negative where char is signed.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(text[i]) / 255.0f;
  return out;
}

InferenceResult<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Copied at once, because the formatting calls below may change errno.
    const int e = errno;
    return std::unexpected(inference_error(fmt::format(
        "failed to read config.json: {} (os error {})", std::generic_category().message(e), e)));
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Left padding stays, since positions count from the first column.
std::size_t attended_length(const tokenizer::Encoding& encoding) {
  // The cap keeps first(length) in run() within the ids even when the mask is longer.
  return std::min(encoding.ids.size(), nn::attended_length(encoding.attention_mask));
}

}  // namespace

SignalEvaluationError inference_error(std::string message) {
  return SignalEvaluationError::inference(std::move(message));
}

InferenceResult<std::shared_ptr<const EmbeddingModel>> EmbeddingModel::new_with_device(
    ModelAssets assets) {
  std::shared_ptr<EmbeddingModel> model(new EmbeddingModel());
  // This model has no tokenizer either, so callers must test encoder_ before they touch
  // tokenizer_.
  if (assets.format == ModelFormat::Onnx) return std::shared_ptr<const EmbeddingModel>(model);
  if (!assets.config_path)
    return std::unexpected(inference_error("config.json is required for embedding model"));
  if (!assets.tokenizer_path) {
    return std::unexpected(inference_error("tokenizer.json is required for embedding model"));
  }
  auto text = read_text(*assets.config_path);
  if (!text) return std::unexpected(text.error());
  auto config = nn::parse_bert_config(*text);
  if (!config)
    return std::unexpected(
        inference_error(fmt::format("failed to parse config.json: {}", config.error().message)));
  auto tokenizer = tokenizer::Tokenizer::from_file(*assets.tokenizer_path);
  if (!tokenizer) {
    return std::unexpected(
        inference_error(fmt::format("failed to load tokenizer: {}", tokenizer.error().message)));
  }
  // The model is returned only after the encoder has loaded as well, so a non-null encoder_
  // implies a non-null tokenizer_.
  model->tokenizer_ = std::make_shared<const tokenizer::Tokenizer>(std::move(*tokenizer));
  auto weights = nn::open_weights(assets.model_path);
  if (!weights) return std::unexpected(inference_error(weights.error().message));
  // The weight groups sit at the top level, or below "{model_type}.".
  const bool at_root = (*weights)->view("").contains("embeddings.word_embeddings.weight");
  auto encoder =
      nn::BertEncoder::load((*weights)->view(at_root ? "" : config->model_type), *config);
  if (!encoder) {
    return std::unexpected(
        inference_error(fmt::format("failed to load bert model: {}", encoder.error().message)));
  }
  model->encoder_ = std::move(*encoder);
  return std::shared_ptr<const EmbeddingModel>(model);
}

// Result i belongs to encodings[i]. A single text without attended tokens fails the whole batch,
// since dropping it would shift the results after it.
InferenceResult<std::vector<std::vector<float>>> EmbeddingModel::run(
    const std::vector<tokenizer::Encoding>& encodings) const {
  // One packed pass: each text trimmed to its attended length, no padding between them.
  std::vector<nn::Sequence> sequences;
  sequences.reserve(encodings.size());
  for (const auto& encoding : encodings) {
    const std::size_t length = attended_length(encoding);
    if (length == 0) return std::unexpected(inference_error("bert forward failed: empty input"));
    sequences.push_back(
        {std::span(encoding.ids).first(length), std::span(encoding.attention_mask).first(length)});
  }
  if (sequences.empty()) return std::vector<std::vector<float>>{};
  auto hidden = encoder_->forward_packed(sequences);
  if (!hidden)
    return std::unexpected(
        inference_error(fmt::format("bert forward failed: {}", hidden.error().message)));
  const std::size_t width = encoder_->config().hidden_size;
  std::vector<float> pooled(sequences.size() * width, 0.0f);
  // Counts token rows across all texts and is not reset between them, because the hidden states
  // lie end to end. With lengths 3 and 2, the second text reads rows 3 and 4.
  std::size_t row = 0;
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    float count = 0;
    float* out = pooled.data() + s * width;
    for (std::uint32_t mask : sequences[s].mask) {
      const float m = static_cast<float>(mask);
      // The row advances before the mask test, so a masked token still uses up its row and later
      // tokens stay aligned.
      const float* h = hidden->data() + row++ * width;
      if (m == 0.0f) continue;
      count += m;
      for (std::size_t c = 0; c < width; ++c) out[c] += h[c] * m;
    }
    if (count == 0.0f) return std::unexpected(inference_error("bert forward failed: empty input"));
    // Divides by the sum of the mask, not by the length: mask {0, 1, 1} over values {9, 2, 4}
    // gives (2 + 4) / 2 = 3.
    for (std::size_t c = 0; c < width; ++c) out[c] /= count;
  }
  normalize_l2(pooled, width);
  std::vector<std::vector<float>> result;
  result.reserve(sequences.size());
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    result.emplace_back(pooled.begin() + s * width, pooled.begin() + (s + 1) * width);
  }
  return result;
}

InferenceResult<std::vector<float>> EmbeddingModel::embed_text(std::size_t window,
                                                               std::string_view text) const {
  if (!encoder_) return byte_profile(window, text);
  auto encoding =
      tokenizer_->encode(text, max_tokens(window, encoder_->config().max_position_embeddings));
  if (!encoding)
    return std::unexpected(
        inference_error(fmt::format("tokenizer failed: {}", encoding.error().message)));
  // A batch of one, so a single text is pooled and normalised by the same code as a list.
  auto rows = run({std::move(*encoding)});
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? std::vector<float>{} : std::move(rows->front());
}

InferenceResult<std::vector<std::vector<float>>> EmbeddingModel::embed_batch(
    std::size_t window, const std::vector<std::string>& texts) const {
  if (texts.empty()) return std::vector<std::vector<float>>{};
  if (!encoder_) {
    std::vector<std::vector<float>> out;
    for (const auto& text : texts) out.push_back(byte_profile(window, text));
    return out;
  }
  auto encodings = tokenizer_->encode_batch(
      texts, max_tokens(window, encoder_->config().max_position_embeddings));
  if (!encodings) {
    return std::unexpected(
        inference_error(fmt::format("tokenizer batch failed: {}", encodings.error().message)));
  }
  return run(*encodings);
}

// A row {3, 4} has length 5 and becomes {0.6, 0.8}. Values left over after the last full row stay
// unchanged.
void normalize_l2(std::span<float> values, std::size_t columns) {
  if (columns == 0) return;
  for (std::size_t r = 0; r < values.size() / columns; ++r) {
    float sum = 0;
    for (std::size_t c = 0; c < columns; ++c)
      sum += values[r * columns + c] * values[r * columns + c];
    const float norm = std::sqrt(sum);
    for (std::size_t c = 0; c < columns; ++c) values[r * columns + c] /= norm;
  }
}

// For {3, 4} and {4, 3} the dot is 24 and both norms are 5, giving 24 / 25 = 0.96. A zero vector
// against a finite one gives 0 / 1e-6 = 0, and the clamp removes rounding just past 1.
float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  float dot = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) dot += a[i] * b[i];
  float aa = 0, bb = 0;
  for (float x : a) aa += x * x;
  for (float x : b) bb += x * x;
  const float product = std::sqrt(aa) * std::sqrt(bb);
  const float d = product > 1e-6f ? product : 1e-6f;  // NaN compares false: floor too
  return std::clamp(dot / d, -1.0f, 1.0f);
}

}  // namespace plovrek::signals::embedding
