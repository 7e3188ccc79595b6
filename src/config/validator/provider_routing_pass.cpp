// Pass over the provider-routing blocks of the models.

#include <array>
#include <cmath>
#include <string>

#include "config/validator/passes.hpp"
#include "utils/white_space.hpp"

namespace plovrek::config::validator {
namespace {

// Works on its own copy, so the caller's string keeps its spelling. Only the bytes A to Z change,
// whatever the locale: 'O' is 79, and 79 - 65 + 97 gives 111, which is 'o'.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The block must be present, because it is dereferenced at once; ensure_provider_routing_config
// skips models without one. The provider is judged first, then the block as a whole, then its
// fields, and the first failure is returned.
Check check_block(const schema::ModelDefinition& model, const ValidationContext& ctx) {
  const auto& block = *model.provider_routing;
  const std::string& name = model.name;
  const std::string subject = "Model '" + name + "'";

  // "OpenRouter" passes as well as "openrouter". The message shows the provider as it was written,
  // or <unset> when there is none.
  if (!model.provider || ascii_lower(*model.provider) != "openrouter") {
    return fail(ctx,
                subject + " declares provider_routing but its provider is '" +
                    model.provider.value_or("<unset>") +
                    "'. provider_routing is only supported for: openrouter",
                {"provider_routing:", name, "provider:"});
  }
  // Differs from a model with no block at all, which passes without reaching this point.
  if (block.all_unset()) {
    return fail(ctx,
                subject +
                    " declares an empty provider_routing block, so no provider preference would be "
                    "sent upstream. Set a field or remove the block.",
                {"provider_routing:", name});
  }
  // Unlike the provider, the sort word is compared exactly, so "Price" fails.
  if (block.sort && *block.sort != "price" && *block.sort != "throughput" &&
      *block.sort != "latency") {
    return fail(ctx,
                subject + " has invalid provider_routing.sort '" + *block.sort +
                    "'. Valid values: price, throughput, latency",
                {"sort:", "provider_routing:", name});
  }
  // Presence alone counts: the two conflict even when one of the lists is empty, and this is
  // reported before the emptiness test below.
  if (block.only && block.ignore) {
    return fail(ctx,
                subject +
                    " sets both provider_routing.only and provider_routing.ignore. Use one or the "
                    "other.",
                {"provider_routing:", name, "only:"});
  }
  // The rows hold pointers to the optionals, so no list is copied and one loop can treat all four
  // alike. Row order decides which faulty list is reported first.
  const std::array<std::pair<const char*, const std::optional<std::vector<std::string>>*>, 4>
      lists = {{{"order", &block.order},
                {"only", &block.only},
                {"ignore", &block.ignore},
                {"quantizations", &block.quantizations}}};
  for (const auto& [key, list] : lists) {
    // The first `*` follows the pointer to the optional, whose truth says whether the field was
    // set; `**list` further down reaches the vector itself.
    if (!*list) continue;
    const std::string needle = std::string(key) + ":";
    if ((*list)->empty()) {
      return fail(ctx,
                  subject + " has an empty provider_routing." + key +
                      " list. Omit the field instead of declaring it empty.",
                  {needle, "provider_routing:", name});
    }
    for (const std::string& entry : **list) {
      if (utils::is_blank(entry)) {
        return fail(ctx, subject + " has a blank entry in provider_routing." + key + ".",
                    {needle, "provider_routing:", name});
      }
    }
  }
  // This field is still a YAML value, so its shape, its keys and its numbers have to be tested
  // here, in that order.
  if (block.max_price) {
    const auto& price = *block.max_price;
    const Needles needles = {"max_price:", "provider_routing:", name};
    if (!price.is_mapping()) {
      return fail(ctx,
                  subject +
                      " has a non-mapping provider_routing.max_price. Use a mapping of price "
                      "dimension (prompt, completion) to a non-negative number.",
                  needles);
    }
    if (price.entries().empty()) {
      return fail(ctx,
                  subject +
                      " has an empty provider_routing.max_price. Omit the field instead of "
                      "declaring it empty.",
                  needles);
    }
    for (const auto& entry : price.entries()) {
      const auto& key = entry.key.untagged();
      // Past this test the key is a string, either "prompt" or "completion", so the code below can
      // use its text in the message and as a needle.
      if (!key.is_string() || (key.text() != "prompt" && key.text() != "completion")) {
        return fail(ctx,
                    subject + " has an unknown provider_routing.max_price dimension '" +
                        (key.is_string() ? key.text() : std::string("<non-string key>")) +
                        "'. Valid dimensions: prompt, completion",
                    needles);
      }
      const std::optional<double> value = entry.value.as_f64();
      // An absent number is tested first, which lets the other two tests dereference it. 0 is
      // accepted; -1, NaN and the infinities fail.
      if (!value || !std::isfinite(*value) || *value < 0) {
        const std::string key_needle = key.text() + ":";
        return fail(ctx,
                    subject + " has an invalid provider_routing.max_price." + key.text() +
                        ". Each price must be a non-negative number.",
                    {key_needle, "max_price:", "provider_routing:", name});
      }
    }
  }
  return {};
}

}  // namespace

// A configuration in which no model has the block passes. Otherwise the models are taken in order,
// and the first failing block ends the pass.
Check ensure_provider_routing_config(const schema::Config& config, const ValidationContext& ctx) {
  for (const auto& model : config.models) {
    if (!model.provider_routing) continue;
    if (auto checked = check_block(model, ctx); !checked) return checked;
  }
  return {};
}

}  // namespace plovrek::config::validator
