/*
 * Decodes the `classifier` section on two levels: the outer table hands the `category_model` node
 * to the decoder of the inner record, which reads the model's own keys.
 */
#include "config/schema/classifier.hpp"

namespace plovrek::config::schema {

using namespace decode;

Decoded<CategoryModelConfig> decode_category_model_config(const YamlValue& node,
                                                          const Context& context) {
  using C = CategoryModelConfig;
  static const RecordDecoder<C> decoder = [] {
    RecordDecoder<C> d("CategoryModelConfig");
    // No default is passed for `threshold`: an unwritten one keeps the member initializer, 0.6,
    // while the two strings have no fallback and must be written.
    d.required<std::string>("model_id", &C::model_id, read_string)
        .with_default<float>("threshold", &C::threshold, read_f32)
        .required<std::string>("category_mapping_path", &C::category_mapping_path, read_string);
    return d;
  }();
  return decoder.decode(node, context);
}

Decoded<ClassifierConfig> decode_classifier_config(const YamlValue& node, const Context& context) {
  using C = ClassifierConfig;
  static const RecordDecoder<C> decoder = [] {
    RecordDecoder<C> d("ClassifierConfig");
    d.optional<CategoryModelConfig>("category_model", &C::category_model,
                                    decode_category_model_config);
    return d;
  }();
  return decoder.decode(node, context);
}

}  // namespace plovrek::config::schema
