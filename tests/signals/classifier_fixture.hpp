/*
 * Builds a small loadable classifier on disk whose logits can be computed by hand. The constructor
 * copies the tokenizer, writes an adjusted config and then calls write_weights, which merges the
 * fixture's encoder tensors with a generated pooler and head into one safetensors file. The same
 * formulas feed expected_logits and best_index, so tests can compare a model with values that did
 * not pass through it. The folder lives as long as the object.
 */
#pragma once

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "signals/nn/open_weights.hpp"

// A classifier model folder in a temporary directory: the tiny BERT encoder of the fixtures
// below "bert.", 512 positions unless told otherwise, a zero pooler weight (so the pooled vector is
// tanh(bias)) and a head with known rows.
namespace plovrek::signals::testing {

class ClassifierDir {
 public:
  ClassifierDir(const std::string& name, std::size_t labels, std::size_t positions = 512)
      : positions_(positions),
        dir_(std::filesystem::temp_directory_path() /
             ("plovrek-classifier-" + name + "-" + std::to_string(::getpid()))) {
    namespace fs = std::filesystem;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path source = fs::path(PLOVREK_SOURCE_DIR) / "tests/fixtures/models/tiny-bert";
    fs::copy_file(source / "tokenizer.json", dir_ / "tokenizer.json");
    std::ifstream in(source / "config.json");
    auto config = nlohmann::json::parse(in);
    config["max_position_embeddings"] = positions_;
    std::ofstream(dir_ / "config.json") << config.dump();
    // write_weights sizes the pooler and the head from this, so it has to be set before that call.
    hidden_ = config["hidden_size"].get<std::size_t>();
    write_weights(labels);
  }
  ~ClassifierDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::filesystem::path& path() const { return dir_; }

  // pooler.bias[j] = 0.1 * (j % 7) - 0.3; classifier row i, column j = 0.05 * ((i + 2 * j) % 5) -
  // 0.1, bias[i] = 0.2 * i.
  float pooled(std::size_t j) const { return std::tanh(0.1f * static_cast<float>(j % 7) - 0.3f); }
  float weight(std::size_t i, std::size_t j) const {
    return 0.05f * static_cast<float>((i + 2 * j) % 5) - 0.1f;
  }
  // Each logit is the head bias plus the dot product of its row with the pooled vector. The sum
  // runs in double over float factors, so compare a model's output with a tolerance.
  std::vector<double> expected_logits() const {
    std::vector<double> out(labels_);
    for (std::size_t i = 0; i < labels_; ++i) {
      double sum = 0.2 * static_cast<double>(i);
      for (std::size_t j = 0; j < hidden_; ++j) sum += weight(i, j) * pooled(j);
      out[i] = sum;
    }
    return out;
  }
  std::int32_t best_index() const {
    auto logits = expected_logits();
    std::size_t best = 0;
    for (std::size_t i = 1; i < logits.size(); ++i) {
      // A later equal value replaces the best so far, the same tie rule as nn::arg_max.
      if (!(logits[best] > logits[i])) best = i;
    }
    return static_cast<std::int32_t>(best);
  }

  // Can be called again to give the head another number of labels; labels_ changes with it, so
  // expected_logits follows the file now on disk.
  void write_weights(std::size_t labels) {
    namespace fs = std::filesystem;
    labels_ = labels;
    auto store = nn::open_weights(fs::path(PLOVREK_SOURCE_DIR) /
                                  "tests/fixtures/models/tiny-bert/model.safetensors");
    if (!store) throw std::runtime_error(store.error().message);
    std::vector<std::pair<std::string, std::pair<std::vector<std::size_t>, std::vector<float>>>>
        tensors;
    for (const auto& name : (*store)->names()) {
      const auto* tensor = (*store)->find(name);
      if (tensor->values.empty()) continue;  // integer buffers
      std::vector<std::size_t> shape(tensor->shape.begin(), tensor->shape.end());
      std::vector<float> values(tensor->values.begin(), tensor->values.end());
      // Rows are stored one after another, so the resize keeps the leading positions and cuts or
      // zero-fills at the end. The row count must agree with max_position_embeddings in the
      // config.
      if (name == "embeddings.position_embeddings.weight") {
        values.resize(positions_ * shape[1], 0.0f);
        shape[0] = positions_;
      }
      tensors.push_back({"bert." + name, {shape, values}});
    }
    std::vector<float> pooler_bias(hidden_);
    for (std::size_t j = 0; j < hidden_; ++j)
      pooler_bias[j] = 0.1f * static_cast<float>(j % 7) - 0.3f;
    tensors.push_back({"bert.pooler.dense.weight",
                       {{hidden_, hidden_}, std::vector<float>(hidden_ * hidden_, 0.0f)}});
    tensors.push_back({"bert.pooler.dense.bias", {{hidden_}, pooler_bias}});
    std::vector<float> head(labels * hidden_), head_bias(labels);
    for (std::size_t i = 0; i < labels; ++i) {
      head_bias[i] = 0.2f * static_cast<float>(i);
      for (std::size_t j = 0; j < hidden_; ++j) head[i * hidden_ + j] = weight(i, j);
    }
    tensors.push_back({"classifier.weight", {{labels, hidden_}, head}});
    tensors.push_back({"classifier.bias", {{labels}, head_bias}});

    // A safetensors file is an 8-byte length, a JSON header, then the raw data, with offsets
    // counted from the start of that data. The JSON object sorts its names, so the offsets, not
    // the header order, tell where a tensor lies.
    nlohmann::json header = nlohmann::json::object();
    std::size_t offset = 0;
    std::string data;
    for (const auto& [name, tensor] : tensors) {
      const std::size_t bytes = tensor.second.size() * sizeof(float);
      header[name] = {
          {"dtype", "F32"}, {"shape", tensor.first}, {"data_offsets", {offset, offset + bytes}}};
      data.append(reinterpret_cast<const char*>(tensor.second.data()), bytes);
      offset += bytes;
    }
    std::string text = header.dump();
    while (text.size() % 8 != 0) text += ' ';
    // Taken after the padding, so the spaces count as header: 61 bytes become 64 and the data
    // starts at byte 72, still a multiple of 8.
    const std::uint64_t length = text.size();
    // Written aside and renamed, so a mapping of the old file is never truncated under a reader.
    const fs::path partial = dir_ / "model.partial";
    {
      std::ofstream out(partial, std::ios::binary);
      out.write(reinterpret_cast<const char*>(&length), 8);
      out << text << data;
    }
    // The scope above has closed the stream, so its buffer is flushed before the file takes its
    // final name.
    fs::rename(partial, dir_ / "model.safetensors");
  }

 private:
  std::size_t positions_;
  std::filesystem::path dir_;
  std::size_t hidden_ = 0;
  std::size_t labels_ = 0;
};

}  // namespace plovrek::signals::testing
