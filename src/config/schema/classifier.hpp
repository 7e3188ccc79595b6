#pragma once

#include <optional>
#include <string>

#include "config/decode.hpp"

namespace plovrek::config::schema {

inline constexpr float kDefaultCategoryThreshold = 0.6f;

// The domain classifier model behind the domain signals.
struct CategoryModelConfig {
  std::string model_id;  // a local model directory, else a model-hub repository id
  float threshold = kDefaultCategoryThreshold;
  std::string category_mapping_path;
};

// The `classifier` section.
struct ClassifierConfig {
  std::optional<CategoryModelConfig> category_model;
};

decode::Decoded<CategoryModelConfig> decode_category_model_config(const decode::YamlValue& node,
                                                                  const decode::Context& context);
decode::Decoded<ClassifierConfig> decode_classifier_config(const decode::YamlValue& node,
                                                           const decode::Context& context);

}  // namespace plovrek::config::schema
