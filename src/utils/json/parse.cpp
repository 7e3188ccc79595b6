#include "utils/json/parse.hpp"

#include <atomic>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "utils/json/reader.hpp"

namespace plovrek::utils::json {
namespace {

using nlohmann::json;

std::atomic<std::uint64_t> parsed_documents{0};

// Estimated heap bytes of the parts of a value. A member lives in a tree node: the node's links
// and colour, then the key and the value.
constexpr std::size_t kTreeNodeHeader = 32;
constexpr std::size_t kMemberBytes = kTreeNodeHeader + sizeof(json::object_t::value_type);
// Strings this short live inside their string object.
constexpr std::size_t kInlineStringChars = 15;
// Unused bytes a parsed string may keep.
constexpr std::size_t kMaxStringSlack = 4096;

std::size_t string_heap_bytes(const std::string& text) {
  return text.size() > kInlineStringChars ? text.size() + 1 : 0;
}

// What a value owns outside its own slot: a string's object and contents, a container's object.
std::size_t payload_bytes(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return sizeof(json::string_t) + string_heap_bytes(value.get_ref<const json::string_t&>());
    case json::value_t::array:
      return sizeof(json::array_t);
    case json::value_t::object:
      return sizeof(json::object_t);
    case json::value_t::binary:
      return sizeof(json::binary_t) + value.get_binary().size();
    default:
      return 0;
  }
}

std::string too_many_values_text() {
  return "the document holds more than " + std::to_string(kMaxValues) + " JSON values";
}

std::string too_many_bytes_text() {
  return "the decoded document would take more than " + std::to_string(kMaxDecodedBytes) + " bytes";
}

// The number of values of `text` when it is valid JSON, counted over the bytes without building
// anything: the root, one more per comma outside strings and one per non-empty array or object.
// Counting stops once past `limit`. For a text that is not JSON the count means nothing; the
// parser refuses that text anyway.
std::size_t count_values(std::string_view text, std::size_t limit) {
  std::size_t count = 1;
  bool opened = false;  // the last byte outside white space opened an array or object
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size && count <= limit; ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (opened && c != ']' && c != '}') ++count;
    opened = c == '[' || c == '{';
    if (c == ',') {
      ++count;
    } else if (c == '"') {
      for (++i; i < size && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    }
  }
  return count;
}

// Builds the value from SAX events with an explicit stack, refusing documents nested deeper than
// kMaxDepth or whose value would take more than kMaxDecodedBytes. The library's own DOM builder
// has neither bound.
class BoundedBuilder {
 public:
  BoundedBuilder(json& root, std::vector<std::string>* repeated_top_level_keys)
      : root_(root), repeated_top_level_keys_(repeated_top_level_keys) {}

  bool null() { return place(json(nullptr)); }
  bool boolean(bool value) { return place(json(value)); }
  bool number_integer(json::number_integer_t value) { return place(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return place(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) {
    return place(json(value));
  }
  bool string(json::string_t& value) { return place(json(fitted(value))); }
  bool binary(json::binary_t& value) { return place(json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& value) {
    key_ = fitted(value);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!error_.empty() && error_.front() == '[') {
      if (auto end = error_.find("] "); end != std::string::npos) error_.erase(0, end + 2);
    }
    return false;
  }

  const std::string& error() const { return error_; }
  bool too_large() const { return too_large_; }

 private:
  // The lexer's buffer, taken over when it is about the size of its contents; a long string grows
  // it to up to twice its length, so that one is copied to its length instead.
  static json::string_t fitted(json::string_t& value) {
    if (value.capacity() - value.size() <= kMaxStringSlack) return std::move(value);
    return json::string_t(value);
  }

  // Counts the bytes `value` will take in the innermost open container (or as the root); false
  // once the document has passed kMaxDecodedBytes.
  bool weigh(const json& value) {
    const bool member = !stack_.empty() && stack_.back()->is_object();
    bytes_ += member ? kMemberBytes + string_heap_bytes(key_) : sizeof(json);
    bytes_ += payload_bytes(value);
    if (bytes_ <= kMaxDecodedBytes) return true;
    too_large_ = true;
    error_ = too_many_bytes_text();
    return false;
  }

  // Puts a value into the innermost open container (or the root) and returns where it now lives.
  json* insert(json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<json::array_t&>().push_back(std::move(value));
      return &parent.get_ref<json::array_t&>().back();
    }
    // Insertion replaces an earlier member with the same key: the last one stays.
    auto [slot, inserted] = parent.get_ref<json::object_t&>().try_emplace(key_);
    if (!inserted && repeated_top_level_keys_ != nullptr && stack_.size() == 1) {
      repeated_top_level_keys_->push_back(key_);
    }
    slot->second = std::move(value);
    return &slot->second;
  }

  bool place(json&& value) {
    if (!weigh(value)) return false;
    insert(std::move(value));
    return true;
  }

  bool open(json&& container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    if (!weigh(container)) return false;
    stack_.push_back(insert(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  std::vector<std::string>* repeated_top_level_keys_;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
  std::size_t bytes_ = 0;
  bool too_large_ = false;
};

// With `repeated_top_level_keys`, the outermost object is read member by member so that a key
// given again is reported there, as the library's builder does; the last of equal keys stays.
std::optional<json> read_with_own_reader(std::string_view text,
                                         std::vector<std::string>* repeated_top_level_keys) {
  try {
    Reader reader(text);
    const auto kind = reader.peek();
    if (!kind) return std::nullopt;
    if (repeated_top_level_keys == nullptr || *kind != ValueKind::Object) {
      auto value = reader.read_value();
      if (!value || !reader.finish()) return std::nullopt;
      return std::move(*value);
    }
    if (!reader.begin_object()) return std::nullopt;
    json object = json::object();
    auto& members = object.get_ref<json::object_t&>();
    std::vector<std::string> repeated;
    while (true) {
      auto key = reader.next_key();
      if (!key) return std::nullopt;
      if (!*key) break;
      auto member = reader.read_value();
      if (!member) return std::nullopt;
      auto [slot, inserted] = members.try_emplace(std::move(**key));
      if (!inserted) repeated.push_back(slot->first);
      slot->second = std::move(*member);
    }
    if (!reader.finish()) return std::nullopt;
    for (auto& key : repeated) repeated_top_level_keys->push_back(std::move(key));
    return object;
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory: the library's parser reports it
  }
}

// The refusal of a text whose document is followed by more than white space, with the place
// where the rest begins.
std::string trailing_characters_text(std::string_view text) {
  Reader reader(text);
  // finish() stops where the rest begins.
  if (reader.skip_value()) (void)reader.finish();
  return "trailing characters" + reader.position_suffix();
}

}  // namespace

std::expected<nlohmann::json, ParseError> parse_document(
    std::string_view text, std::vector<std::string>* repeated_top_level_keys) {
  using Kind = ParseError::Kind;
  parsed_documents.fetch_add(1, std::memory_order_relaxed);
  // The own reader counts values as it goes (a text it takes is too short to pass kMaxValues); a
  // text it does not take is counted before the library's parser builds anything.
  if (text.size() <= kOwnReaderMaxBytes) {
    if (auto value = read_with_own_reader(text, repeated_top_level_keys)) return std::move(*value);
  }
  if (count_values(text, kMaxValues) > kMaxValues) {
    return std::unexpected(ParseError{Kind::TooLarge, too_many_values_text()});
  }
  json root;
  BoundedBuilder builder(root, repeated_top_level_keys);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ParseError{Kind::TooLarge, "out of memory while decoding"});
  } catch (const std::exception& error) {
    return std::unexpected(ParseError{Kind::Invalid, std::string(error.what())});
  }
  if (!ok) {
    const Kind kind = builder.too_large() ? Kind::TooLarge : Kind::Invalid;
    if (builder.error().empty()) return std::unexpected(ParseError{kind, "invalid JSON"});
    return std::unexpected(ParseError{kind, builder.error()});
  }
  // The library's lexer takes a NUL byte for the end of the input, so it accepts a document
  // followed by one and by anything after it. A NUL is nowhere else valid (a string must escape
  // it), so one here follows the document: refused as any other byte there is.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(ParseError{Kind::Invalid, trailing_characters_text(text)});
  }
  return root;
}

std::expected<nlohmann::json, std::string> parse(std::string_view text) {
  auto value = parse_document(text);
  if (!value) return std::unexpected(std::move(value.error().text));
  return std::move(*value);
}

std::size_t estimated_bytes(const nlohmann::json& value) {
  std::size_t bytes = sizeof(json) + payload_bytes(value);
  std::vector<const json*> open{&value};
  while (!open.empty()) {
    const json* container = open.back();
    open.pop_back();
    if (container->is_array()) {
      for (const auto& element : container->get_ref<const json::array_t&>()) {
        bytes += sizeof(json) + payload_bytes(element);
        if (element.is_structured()) open.push_back(&element);
      }
    } else if (container->is_object()) {
      for (const auto& [key, member] : container->get_ref<const json::object_t&>()) {
        bytes += kMemberBytes + string_heap_bytes(key) + payload_bytes(member);
        if (member.is_structured()) open.push_back(&member);
      }
    }
  }
  return bytes;
}

bool exceeds_document_limits(const nlohmann::json& value) {
  std::size_t values = 1;
  std::vector<const json*> open{&value};
  while (!open.empty()) {
    const json* container = open.back();
    open.pop_back();
    if (container->is_array()) {
      values += container->size();
      for (const auto& element : container->get_ref<const json::array_t&>()) {
        if (element.is_structured()) open.push_back(&element);
      }
    } else if (container->is_object()) {
      values += container->size();
      for (const auto& [key, member] : container->get_ref<const json::object_t&>()) {
        if (member.is_structured()) open.push_back(&member);
      }
    }
    if (values > kMaxValues) return true;
  }
  return estimated_bytes(value) > kMaxDecodedBytes;
}

std::uint64_t documents_parsed() { return parsed_documents.load(std::memory_order_relaxed); }

}  // namespace plovrek::utils::json
