/*
 * Reads, writes and prints the provider preferences of a model, a record in which every field may
 * be unset. Decoding goes through one shared table of keys that fills the optionals, with the name
 * lists trimmed on the way in. Serializing walks the same fields and writes out those that are
 * set, while the debug text shows unset ones too. The field list is therefore repeated in
 * all_unset, serialize, the decoder and debug_string, and a new field has to be added to each of
 * them.
 */
#include "config/schema/provider_routing.hpp"

#include "config/schema/debug_format.hpp"
#include "utils/white_space.hpp"

namespace plovrek::config::schema {

using namespace decode;

// Tests presence, not content: `order: []` or `allow_fallbacks: false` already makes this false.
bool ProviderRoutingConfig::all_unset() const {
  return !order && !only && !ignore && !allow_fallbacks && !require_parameters && !quantizations &&
         !sort && !max_price;
}

std::expected<nlohmann::json, std::string> ProviderRoutingConfig::serialize() const {
  nlohmann::json object = nlohmann::json::object();
  // An unset list leaves its key out, while a list that is set but empty is still written as [].
  auto names = [&](const char* key, const std::optional<std::vector<std::string>>& list) {
    if (list) object[key] = *list;
  };
  names("order", order);
  names("only", only);
  names("ignore", ignore);
  // The condition asks whether the optional holds a value, so an explicit false is sent and not
  // dropped.
  if (allow_fallbacks) object["allow_fallbacks"] = *allow_fallbacks;
  if (require_parameters) object["require_parameters"] = *require_parameters;
  names("quantizations", quantizations);
  if (sort) object["sort"] = *sort;
  if (max_price) {
    // The price is still YAML here and may have no JSON form, so its conversion is the one step
    // that can fail the whole call.
    auto price = utils::yaml::to_json(*max_price);
    if (!price) return std::unexpected("max_price: " + price.error());
    object["max_price"] = std::move(*price);
  }
  return object;
}

Decoded<std::vector<std::string>> deserialize_trimmed_names(const YamlValue& node,
                                                            const Context& context) {
  auto names = read_list<std::string>(node, context, read_string);
  if (!names) return names;
  // Trimming follows the read, so " a " becomes "a" and an entry of white space only stays in the
  // list as an empty string.
  for (std::string& name : *names) name = std::string(utils::trim_white_space(name));
  return names;
}

Decoded<ProviderRoutingConfig> decode_provider_routing_config(const YamlValue& node,
                                                              const Context& context) {
  using P = ProviderRoutingConfig;
  // Built on the first call and then shared by later ones; it holds only the key table, and the
  // node and context are passed to each decode.
  static const RecordDecoder<P> decoder = [] {
    using Names = std::vector<std::string>;
    RecordDecoder<P> d("ProviderRoutingConfig");
    d.optional<Names>("order", &P::order, deserialize_trimmed_names)
        .optional<Names>("only", &P::only, deserialize_trimmed_names)
        .optional<Names>("ignore", &P::ignore, deserialize_trimmed_names)
        .optional<bool>("allow_fallbacks", &P::allow_fallbacks, read_bool)
        .optional<bool>("require_parameters", &P::require_parameters, read_bool)
        .optional<Names>("quantizations", &P::quantizations, deserialize_trimmed_names)
        .optional<std::string>("sort", &P::sort, read_string)
        .optional<YamlValue>("max_price", &P::max_price, read_any)
        .refuse_unknown_keys();
    return d;
  }();
  return decoder.decode(node, context);
}

std::string debug_string(const ProviderRoutingConfig& c) {
  auto names = [](const std::optional<std::vector<std::string>>& list) {
    return debug_optional(list, [](const std::vector<std::string>& l) {
      return debug_list(l, [](const std::string& s) { return debug_text(s); });
    });
  };
  auto flag = [](const std::optional<bool>& b) {
    return debug_optional(b, [](bool v) { return std::string(v ? "true" : "false"); });
  };
  return DebugStruct("ProviderRoutingConfig")
      .field("order", names(c.order))
      .field("only", names(c.only))
      .field("ignore", names(c.ignore))
      .field("allow_fallbacks", flag(c.allow_fallbacks))
      .field("require_parameters", flag(c.require_parameters))
      .field("quantizations", names(c.quantizations))
      .field("sort", debug_optional(c.sort))
      .field("max_price", c.max_price ? "Some(..)" : "None")
      .finish();
}

}  // namespace plovrek::config::schema
