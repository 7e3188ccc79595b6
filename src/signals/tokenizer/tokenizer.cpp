/*
 * Loads a tokenizer.json into a pipeline of stages and runs texts through it to get padded
 * encodings. Loading reads the file, parses it with size and depth limits, and builds the stages
 * one by one, stopping at the first error. Encoding repairs the UTF-8, splits out added tokens,
 * pre-tokenises and tokenises the remaining text, truncates, and lets the post-processor finish
 * the ids. Padding is a separate last step because its target length can depend on the whole
 * batch.
 */
#include "signals/tokenizer/tokenizer.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "signals/tokenizer/json_fields.hpp"
#include "signals/tokenizer/unicode.hpp"

namespace plovrek::signals::tokenizer {

namespace {

constexpr int kMaxJsonDepth = 64;
// 512 MiB, or 536,870,912 bytes.
constexpr std::uintmax_t kMaxFileBytes = 512ull << 20;

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::generic_category().message(error_number),
                     error_number);
}

// Reads in 64 KiB blocks and checks the limit after each append, so memory use passes the limit by
// at most one block's worth of text before the call fails. The unique_ptr closes the file on every
// return path.
Result<std::string> read_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return fail(fmt::format("failed to open {}: {}", path.string(), os_error_text(errno)));
  std::string text;
  char buffer[1 << 16];
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    if (text.size() > kMaxFileBytes) return fail(fmt::format("{} is too large", path.string()));
    // A short read means either end of file or an error; ferror below tells them apart.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) {
    return fail(fmt::format("failed to read {}: {}", path.string(), os_error_text(errno)));
  }
  return text;
}

Result<nlohmann::json> parse_json(std::string_view text) {
  auto limit_depth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) && depth > kMaxJsonDepth) {
      // Throwing stops the parse at once, whereas returning false would just discard the value and
      // carry on. The catch below turns it into an ordinary failed Result.
      throw std::runtime_error("tokenizer.json nests too deeply");
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, limit_depth);
  } catch (const std::exception& e) {
    return fail(fmt::format("invalid JSON: {}", e.what()));
  }
}

// An absent key and an explicit null look the same to callers. The reference points into `root` or
// at the static null, so `root` must outlive its use.
const nlohmann::json& member(const nlohmann::json& root, std::string_view key) {
  static const nlohmann::json kNull;
  const auto it = root.find(key);
  return it == root.end() ? kNull : *it;
}

// A null config gives a successful result holding an empty optional, which means padding is off;
// that differs from a failed Result, which aborts the load.
Result<std::optional<Padding>> read_padding(const nlohmann::json& config) {
  if (config.is_null()) return std::optional<Padding>{};
  constexpr std::string_view kWhat = "padding";
  if (!config.is_object()) return fail("field 'padding' must be an object");
  Padding padding;
  const nlohmann::json& strategy = member(config, "strategy");
  // {"Fixed": 128} sets fixed_length to 128. A missing strategy or "BatchLongest" leaves it empty,
  // and anything else, including a negative Fixed, is rejected below.
  if (strategy.is_object() && strategy.contains("Fixed") &&
      strategy["Fixed"].is_number_unsigned()) {
    padding.fixed_length = strategy["Fixed"].get<std::size_t>();
  } else if (!strategy.is_null() && strategy != "BatchLongest") {
    return fail(fmt::format("padding: unsupported strategy {}", strategy.dump()));
  }
  auto direction = json_fields::optional_string(config, "direction", kWhat);
  if (!direction) return std::unexpected(direction.error());
  if (direction->value_or("Right") != "Right" && direction->value_or("Right") != "Left") {
    // The double dereference is valid here: an absent direction counts as "Right" and cannot reach
    // this branch.
    return fail(fmt::format("padding: unsupported direction '{}'", **direction));
  }
  padding.left = direction->value_or("Right") == "Left";
  auto multiple = json_fields::optional_unsigned(config, "pad_to_multiple_of", kWhat);
  auto pad_id = json_fields::optional_unsigned(config, "pad_id", kWhat);
  auto pad_type_id = json_fields::optional_unsigned(config, "pad_type_id", kWhat);
  auto pad_token = json_fields::optional_string(config, "pad_token", kWhat);
  if (!multiple) return std::unexpected(multiple.error());
  if (!pad_id) return std::unexpected(pad_id.error());
  if (!pad_type_id) return std::unexpected(pad_type_id.error());
  if (!pad_token) return std::unexpected(pad_token.error());
  // A multiple of 0 is stored as it is; pad() treats it as no rounding.
  if (*multiple) padding.multiple_of = static_cast<std::size_t>(**multiple);
  padding.pad_id = static_cast<std::uint32_t>(pad_id->value_or(0));
  padding.pad_type_id = static_cast<std::uint32_t>(pad_type_id->value_or(0));
  padding.pad_token = pad_token->value_or("[PAD]");
  return std::optional<Padding>{padding};
}

}  // namespace

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  return from_json(*text);
}

// Absent sections reach the factories as null, and each factory decides what that means. The
// encode path checks pre_tokenizer_ for null but dereferences model_ and post_processor_ directly,
// so those two must be set by a successful load.
Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  auto root = parse_json(text);
  if (!root) return std::unexpected(root.error());
  if (!root->is_object()) return fail("tokenizer.json is not a JSON object");
  Tokenizer tokenizer;
  auto normalizer = make_normalizer(member(*root, "normalizer"));
  if (!normalizer) return std::unexpected(normalizer.error());
  tokenizer.normalizer_ = std::move(*normalizer);
  auto pre_tokenizer = make_pre_tokenizer(member(*root, "pre_tokenizer"));
  if (!pre_tokenizer) return std::unexpected(pre_tokenizer.error());
  tokenizer.pre_tokenizer_ = std::move(*pre_tokenizer);
  auto model = make_model(member(*root, "model"));
  if (!model) return std::unexpected(model.error());
  tokenizer.model_ = std::move(*model);
  auto post_processor = make_post_processor(member(*root, "post_processor"));
  if (!post_processor) return std::unexpected(post_processor.error());
  tokenizer.post_processor_ = std::move(*post_processor);
  // This comes after the normalizer has been moved into the tokenizer, because the added tokens
  // are built with a pointer to it. Moving the Tokenizer later keeps that object at the same
  // address.
  auto added =
      AddedVocabulary::from_json(member(*root, "added_tokens"), tokenizer.normalizer_.get());
  if (!added) return std::unexpected(added.error());
  tokenizer.added_ = std::move(*added);
  auto padding = read_padding(member(*root, "padding"));
  if (!padding) return std::unexpected(padding.error());
  tokenizer.padding_ = std::move(*padding);
  return tokenizer;
}

// Scans the added tokens first, so an added token wins over a model entry with the same content.
// The scan is linear in the number of added tokens.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  for (const AddedToken& added : added_.tokens()) {
    if (added.content == token) return added.id;
  }
  return model_->token_to_id(token);
}

Result<Encoding> Tokenizer::encode_unpadded(std::string_view text,
                                            std::optional<std::size_t> max_length) const {
  // Every stage (ICU, Oniguruma, the models) expects valid UTF-8; a broken sequence
  // becomes U+FFFD here once.
  std::string repaired;
  if (!unicode::is_valid(text)) {
    repaired = unicode::encode(unicode::decode(text));
    text = repaired;
  }
  std::vector<std::uint32_t> ids;
  for (TextPiece& piece : added_.extract_and_normalize(text, normalizer_.get())) {
    // A piece that already has an id is an added token and bypasses the pre-tokeniser and the
    // model.
    if (piece.id) {
      ids.push_back(*piece.id);
      continue;
    }
    // The piece starts as a single word, which the pre-tokeniser splits or rewrites in place.
    // Without a pre-tokeniser the model gets the whole piece.
    std::vector<std::string> words{std::move(piece.text)};
    if (pre_tokenizer_) {
      if (auto r = pre_tokenizer_->pre_tokenize(words); !r) return std::unexpected(r.error());
    }
    for (const std::string& word : words) {
      if (word.empty()) continue;
      if (auto r = model_->tokenize(word, ids); !r) return std::unexpected(r.error());
    }
  }
  if (max_length) {
    const std::size_t specials = post_processor_->added_tokens();
    // The comparison keeps the unsigned subtraction from wrapping. With 2 special tokens, a
    // max_length of 512 leaves 510 ids for the text, and a max_length of 1 leaves 0.
    const std::size_t budget = *max_length > specials ? *max_length - specials : 0;
    if (ids.size() > budget) ids.resize(budget);
  }
  // Truncation has to come before this call, or it could cut off special tokens at the end.
  return post_processor_->process(std::move(ids));
}

// Brings shorter encodings up to one target length: the fixed length if set, otherwise the longest
// in the span, then rounded up to the multiple. Without a padding section the encodings stay as
// they are.
void Tokenizer::pad(std::span<Encoding> encodings) const {
  if (!padding_ || encodings.empty()) return;
  std::size_t target = 0;
  if (padding_->fixed_length) {
    target = *padding_->fixed_length;
  } else {
    for (const Encoding& e : encodings) target = std::max(target, e.ids.size());
  }
  if (padding_->multiple_of && *padding_->multiple_of > 0 && target % *padding_->multiple_of != 0) {
    // A target of 13 with a multiple of 8 has remainder 5, so 3 is added to give 16.
    target += *padding_->multiple_of - target % *padding_->multiple_of;
  }
  for (Encoding& e : encodings) {
    // Encodings longer than a fixed length are left whole, since padding does not truncate; the
    // check also keeps the subtraction below from wrapping.
    if (e.ids.size() >= target) continue;
    const std::size_t n = target - e.ids.size();
    // The position is worked out separately for each vector. All three grow by the same n at the
    // same end, which keeps ids, types and mask aligned, and padding gets mask 0.
    const auto at = [&](auto& v) { return padding_->left ? v.begin() : v.end(); };
    e.ids.insert(at(e.ids), n, padding_->pad_id);
    e.type_ids.insert(at(e.type_ids), n, padding_->pad_type_id);
    e.attention_mask.insert(at(e.attention_mask), n, 0u);
  }
}

Result<Encoding> Tokenizer::encode(std::string_view text,
                                   std::optional<std::size_t> max_length) const {
  auto encoding = encode_unpadded(text, max_length);
  if (!encoding) return encoding;
  // A batch of one: with BatchLongest the text is its own longest, so just the rounding to a
  // multiple can add padding.
  pad(std::span<Encoding>(&*encoding, 1));
  return encoding;
}

// Encodes all texts unpadded first, because the longest length is not known until the last one is
// done. One failing text fails the whole batch.
Result<std::vector<Encoding>> Tokenizer::encode_batch(std::span<const std::string> texts,
                                                      std::optional<std::size_t> max_length) const {
  std::vector<Encoding> encodings;
  encodings.reserve(texts.size());
  for (const std::string& text : texts) {
    auto encoding = encode_unpadded(text, max_length);
    if (!encoding) return std::unexpected(encoding.error());
    encodings.push_back(std::move(*encoding));
  }
  pad(encodings);
  return encodings;
}

}  // namespace plovrek::signals::tokenizer
