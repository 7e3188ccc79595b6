// Runs a local classifier over texts and prints what one pass computes, one JSON line per text:
//   classify --kind domain|fact_check|user_feedback --model DIR -- TEXT...
// For the domain kind the number of classes comes from DIR/category_mapping.json; the other two
// pick BERT or ModernBERT from DIR/config.json as their loaders do.
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "signals/category_mapping.hpp"
#include "signals/classifier.hpp"
#include "signals/fact_check_classifier.hpp"
#include "signals/user_feedback_classifier.hpp"

namespace {

// Goes to stderr so that stdout carries nothing but result and error lines. The 2 is returned from
// main as it stands, which lets a script tell a bad command line from a failed load or inference,
// which exits with 1.
int usage() {
  std::fputs("usage: classify --kind domain|fact_check|user_feedback --model DIR -- TEXT...\n",
             stderr);
  return 2;
}

// Nine significant digits are enough to read a float back to the same bits, so 0.1f prints as
// 0.100000001. An empty vector gives "[]".
std::string floats(const std::vector<float>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    // The longest finite value has a sign, nine digits, a point and a two-digit exponent, as in
    // -1.17549435e-38: 15 characters and the terminator.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(values[i]));
    out += buffer;
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  std::string kind, model;
  std::vector<std::string> texts;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    // Both options take a value, so one in last place is an error, and this check keeps argv[++i]
    // in range. "--" is tested before it because it needs nothing after it.
    if (i + 1 >= argc) return usage();
    if (arg == "--kind") {
      kind = argv[++i];
    } else if (arg == "--model") {
      model = argv[++i];
    } else {
      return usage();
    }
  }
  // With no texts the model is still loaded, nothing is printed and the exit status is 0.
  for (; i < argc; ++i) texts.emplace_back(argv[i]);
  if (model.empty()) return usage();

  using namespace plovrek::signals;
  // Gives the two model types one signature, so the loop at the end need not know which was
  // loaded.
  std::function<ClassifierResult<ClassifierOutput>(const std::string&)> run;
  if (kind == "domain") {
    auto mapping =
        CategoryMapping::load_from_file(std::filesystem::path(model) / "category_mapping.json");
    if (!mapping) {
      std::fprintf(
          stdout, "%s\n",
          SignalEvaluationError::inference("failed to load category mapping: " + mapping.error())
              .to_string()
              .c_str());
      return 1;
    }
    // The class count is the size of the mapping, so the mapping has to be read before the model
    // can be loaded.
    auto loaded = ClassifierModel::new_with_device(model, mapping->category_to_idx.size());
    if (!loaded) {
      std::fprintf(stdout, "%s\n", loaded.error().to_string().c_str());
      return 1;
    }
    // Captures a copy of the loaded handle, since `loaded` itself ends with this branch while
    // `run` is called after it.
    run = [m = *loaded](const std::string& text) { return m->run(text); };
  } else if (kind == "fact_check" || kind == "user_feedback") {
    auto loaded = SequenceClassifierModel::load(
        model, kind == "fact_check" ? kFactCheckSpec : kUserFeedbackSpec);
    if (!loaded) {
      std::fprintf(stdout, "%s\n", loaded.error().to_string().c_str());
      return 1;
    }
    run = [m = *loaded](const std::string& text) { return m->run(text); };
  } else {
    return usage();
  }
  for (const auto& text : texts) {
    auto out = run(text);
    // The first failing text ends the run. Lines printed for earlier texts stand, and the error
    // takes the place of the next one.
    if (!out) {
      std::fprintf(stdout, "%s\n", out.error().to_string().c_str());
      return 1;
    }
    std::string ids = "[";
    for (std::size_t k = 0; k < out->ids.size(); ++k) {
      if (k > 0) ids += ',';
      ids += std::to_string(out->ids[k]);
    }
    ids += "]";
    std::fprintf(stdout, "{\"ids\":%s,\"logits\":%s,\"probabilities\":%s,\"class_index\":%d}\n",
                 ids.c_str(), floats(out->logits).c_str(), floats(out->probabilities).c_str(),
                 out->class_index);
  }
  return 0;
}
