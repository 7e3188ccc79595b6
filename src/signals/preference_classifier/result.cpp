/*
 * Turns the fallbacks taken during a classification into fixed labels and joins them in list
 * order, repeats included.
 */
#include "signals/preference_classifier/result.hpp"

namespace plovrek::signals::preference_classifier {

std::string_view degradation_label(ClassificationDegradation degradation) {
  switch (degradation) {
    case ClassificationDegradation::ResponseFormatDropped:
      return "response_format_dropped";
    case ClassificationDegradation::TemperatureDropped:
      return "temperature_dropped";
    case ClassificationDegradation::EmptyChoicesRetried:
      return "empty_choices_retried";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets compilers
  // warn about an unhandled new one.
  return "empty_choices_retried";
}

// An empty list gives an empty text.
std::string render_degradations(const std::vector<ClassificationDegradation>& degradations) {
  std::string out;
  for (auto degradation : degradations) {
    if (!out.empty()) out.push_back(',');
    out.append(degradation_label(degradation));
  }
  return out;
}

}  // namespace plovrek::signals::preference_classifier
