/*
 * Puts special tokens around a sequence of ids and fills in the type ids and attention mask that
 * go with them. make_post_processor reduces TemplateProcessing, BertProcessing and
 * RobertaProcessing to one flat list of pieces, which TemplateProcessor walks for each encoding.
 * Names of special tokens are resolved to ids while loading, so an undefined name fails at load
 * and process needs no lookup. NoOpProcessor serves the cases that add nothing.
 */
#include "signals/tokenizer/post_processor.hpp"

#include <fmt/format.h>

#include <map>
#include <sstream>

#include "signals/tokenizer/json_fields.hpp"

namespace plovrek::signals::tokenizer {

namespace {

// One element of a template: the sequence itself or the ids of a special token.
struct TemplatePiece {
  // When this is true, ids must stay empty: added_tokens sums the ids of all pieces and would
  // otherwise count too many.
  bool is_sequence = false;
  std::vector<std::uint32_t> ids;  // special token only
  std::uint32_t type_id = 0;
};

class TemplateProcessor final : public PostProcessor {
 public:
  explicit TemplateProcessor(std::vector<TemplatePiece> pieces) : pieces_(std::move(pieces)) {}

  // Sequence pieces contribute 0 through their empty ids, so a template of one start token, the
  // sequence and one end token gives 1 + 0 + 1 = 2.
  std::size_t added_tokens() const override {
    std::size_t n = 0;
    for (const auto& piece : pieces_) n += piece.ids.size();
    return n;
  }

  // Appends each piece in template order and keeps the three output vectors equal in length. With
  // start id 101, end id 102 and input 7, 8, the ids become 101, 7, 8, 102 and the mask 1, 1, 1,
  // 1. The input is copied from, not moved, because a template may name the sequence more than
  // once.
  Encoding process(std::vector<std::uint32_t> ids) const override {
    Encoding out;
    for (const auto& piece : pieces_) {
      const auto& source = piece.is_sequence ? ids : piece.ids;
      out.ids.insert(out.ids.end(), source.begin(), source.end());
      out.type_ids.insert(out.type_ids.end(), source.size(), piece.type_id);
    }
    out.attention_mask.assign(out.ids.size(), 1);
    return out;
  }

 private:
  std::vector<TemplatePiece> pieces_;
};

class NoOpProcessor final : public PostProcessor {
 public:
  std::size_t added_tokens() const override { return 0; }
  Encoding process(std::vector<std::uint32_t> ids) const override {
    Encoding out;
    // Both fills need the length of ids, so they come before the move that gives the vector away.
    out.type_ids.assign(ids.size(), 0);
    out.attention_mask.assign(ids.size(), 1);
    out.ids = std::move(ids);
    return out;
  }
};

// Returns only the id of the pair; the token text in the first slot isn't checked. The array and
// size tests come first because pair[1] is valid only after them.
Result<std::uint32_t> special_id(const nlohmann::json& pair, std::string_view what,
                                 std::string_view field) {
  // ["[SEP]", 102]
  if (!pair.is_array() || pair.size() != 2 || !pair[1].is_number_unsigned() ||
      pair[1].get<std::uint64_t>() > UINT32_MAX) {
    return fail(fmt::format("{}: field '{}' must be [token, id]", what, field));
  }
  return pair[1].get<std::uint32_t>();
}

// Expresses the cls/sep form as a three-piece template, with type id 0 throughout, so that
// TemplateProcessor can run it.
Result<std::unique_ptr<const PostProcessor>> make_cls_sep(const nlohmann::json& config,
                                                          std::string_view what) {
  const auto cls = config.find("cls");
  const auto sep = config.find("sep");
  if (cls == config.end() || sep == config.end()) {
    return fail(fmt::format("{}: fields 'cls' and 'sep' are required", what));
  }
  auto cls_id = special_id(*cls, what, "cls");
  if (!cls_id) return std::unexpected(cls_id.error());
  auto sep_id = special_id(*sep, what, "sep");
  if (!sep_id) return std::unexpected(sep_id.error());
  return std::make_unique<TemplateProcessor>(
      std::vector<TemplatePiece>{{false, {*cls_id}, 0}, {true, {}, 0}, {false, {*sep_id}, 0}});
}

Result<std::unique_ptr<const PostProcessor>> make_template(const nlohmann::json& config) {
  constexpr std::string_view kWhat = "post_processor TemplateProcessing";
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> specials;
  // A missing or null table leaves specials empty, which still suits a template made of the
  // sequence alone.
  if (const auto it = config.find("special_tokens"); it != config.end() && !it->is_null()) {
    if (!it->is_object())
      return fail(fmt::format("{}: field 'special_tokens' must be an object", kWhat));
    for (const auto& [name, token] : it->items()) {
      // On a value that isn't an object, find returns end() and doesn't throw, so the object test
      // can follow it; the iterator is dereferenced only after both tests pass.
      const auto ids = token.find("ids");
      if (!token.is_object() || ids == token.end() || !ids->is_array()) {
        return fail(fmt::format("{}: special token '{}' has no ids", kWhat, name));
      }
      std::vector<std::uint32_t> values;
      for (const auto& id : *ids) {
        if (!id.is_number_unsigned() || id.get<std::uint64_t>() > UINT32_MAX) {
          return fail(fmt::format("{}: special token '{}' has an invalid id", kWhat, name));
        }
        values.push_back(id.get<std::uint32_t>());
      }
      specials.emplace(name, std::move(values));
    }
  }
  // Copies the ids out of the table, so a template can use the same special token several times.
  // One token may stand for several ids.
  auto special = [&](const std::string& name, std::uint32_t type_id) -> Result<TemplatePiece> {
    const auto it = specials.find(name);
    if (it == specials.end()) {
      return fail(
          fmt::format("{}: template names special token '{}' that is not defined", kWhat, name));
    }
    return TemplatePiece{false, it->second, type_id};
  };

  const auto single = config.find("single");
  if (single == config.end()) return fail(fmt::format("{}: field 'single' is required", kWhat));
  std::vector<TemplatePiece> pieces;
  if (single->is_string()) {
    // "[CLS] $A [SEP]", optionally with ":type_id" suffixes.
    std::istringstream words(single->get<std::string>());
    for (std::string word; words >> word;) {
      std::uint32_t type_id = 0;
      // The last colon splits off the type id: "$A:1" becomes "$A" with type 1, and "a:b:1"
      // becomes "a:b" with type 1. A colon at the very start belongs to the name. An empty or
      // non-numeric suffix makes stoul throw, which is reported as an invalid piece.
      if (const auto colon = word.rfind(':'); colon != std::string::npos && colon > 0) {
        try {
          type_id = static_cast<std::uint32_t>(std::stoul(word.substr(colon + 1)));
        } catch (const std::exception&) {
          return fail(fmt::format("{}: invalid template piece '{}'", kWhat, word));
        }
        word.resize(colon);
      }
      // Other words are looked up as special tokens, so "$B" fails unless special_tokens defines
      // that name.
      if (word == "$A" || word == "$" || word == "$0") {
        pieces.push_back({true, {}, type_id});
      } else {
        auto piece = special(word, type_id);
        if (!piece) return std::unexpected(piece.error());
        pieces.push_back(std::move(*piece));
      }
    }
  } else if (single->is_array()) {
    for (const auto& item : *single) {
      const auto sequence = item.find("Sequence");
      const auto token = item.find("SpecialToken");
      if (item.is_object() && sequence != item.end() && sequence->is_object()) {
        // A missing type_id counts as 0. One of the wrong JSON type, such as a string, makes
        // value() throw, and make_post_processor turns that into an error Result.
        const auto type_id = sequence->value("type_id", 0u);
        pieces.push_back({true, {}, type_id});
      } else if (item.is_object() && token != item.end() && token->is_object() &&
                 token->contains("id") && (*token)["id"].is_string()) {
        auto piece = special((*token)["id"].get<std::string>(), token->value("type_id", 0u));
        if (!piece) return std::unexpected(piece.error());
        pieces.push_back(std::move(*piece));
      } else {
        return fail(fmt::format("{}: invalid piece in 'single'", kWhat));
      }
    }
  } else {
    return fail(fmt::format("{}: field 'single' must be a list or a string", kWhat));
  }
  return std::make_unique<TemplateProcessor>(std::move(pieces));
}

}  // namespace

Result<std::unique_ptr<const PostProcessor>> make_post_processor(const nlohmann::json& config) {
  if (config.is_null()) return std::make_unique<NoOpProcessor>();
  const std::string type = json_fields::type_of(config);
  // The builders use JSON accessors that throw on a type mismatch; catching here keeps the promise
  // that a bad file gives an error Result, not an exception.
  try {
    if (type == "TemplateProcessing") return make_template(config);
    if (type == "BertProcessing") return make_cls_sep(config, "post_processor BertProcessing");
    if (type == "RobertaProcessing")
      return make_cls_sep(config, "post_processor RobertaProcessing");
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("post_processor {}: {}", type, e.what()));
  }
  // ByteLevel only trims offsets, which an encoding of ids does not carry.
  if (type == "ByteLevel") return std::make_unique<NoOpProcessor>();
  return fail(fmt::format("unsupported post_processor type '{}'", type));
}

}  // namespace plovrek::signals::tokenizer
