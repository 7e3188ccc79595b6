#pragma once

// Decoding of configuration records from the YAML value tree. A record decoder is a table of
// its fields in declaration order; decoding walks the mapping in document order, decodes each
// known key at once and stops at the first failure. The conventions:
//   - a record is a mapping; null decodes like an empty mapping; a tag on the node is ignored;
//   - a key must be a string (its tag ignored), else "field identifier" is expected;
//   - unknown keys are skipped unless the record refuses them;
//   - after the last key the first missing required field is reported;
//   - null is absent for an optional field and empty for a list; for any other field it goes
//     to the field's reader (and is a type error unless the reader is a record's);
//   - unsigned integers are range checked, floats take integers, nothing else is converted;
//   - an enumeration is its spelling, or a tag naming the variant on a null value.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/yaml_error.hpp"
#include "utils/decode_message.hpp"
#include "utils/yaml.hpp"

namespace plovrek::config::decode {

// The shared message texts are part of this decoder vocabulary.
using utils::decode_message::debug_quoted;
using utils::decode_message::describe;
using utils::decode_message::Dialect;
using utils::decode_message::duplicate_field;
using utils::decode_message::expect_struct;
using utils::decode_message::Found;
using utils::decode_message::invalid_length;
using utils::decode_message::invalid_type;
using utils::decode_message::invalid_value;
using utils::decode_message::kExpectBool;
using utils::decode_message::kExpectF32;
using utils::decode_message::kExpectF64;
using utils::decode_message::kExpectFieldIdentifier;
using utils::decode_message::kExpectSequence;
using utils::decode_message::kExpectString;
using utils::decode_message::kExpectU32;
using utils::decode_message::kExpectU64;
using utils::decode_message::kExpectUsize;
using utils::decode_message::missing_field;
using utils::decode_message::one_of;
using utils::decode_message::unknown_field;
using utils::decode_message::unknown_variant;
using utils::decode_message::Wording;
using utils::yaml::YamlValue;

template <class T>
using Decoded = std::expected<T, error::YamlError>;

struct Context {
  // At a secret position found scalars are never shown in a message.
  bool redact = false;

  Wording wording() const { return Wording{Dialect::Yaml, redact}; }
};

template <class T>
using Reader = std::function<Decoded<T>(const YamlValue&, const Context&)>;

// The found value as the messages name it; the node is looked through its tags.
Found found_of(const YamlValue& node);

std::unexpected<error::YamlError> fail(std::string message);
std::unexpected<error::YamlError> invalid_type(const YamlValue& node, std::string_view expected,
                                               const Context& context);
std::unexpected<error::YamlError> invalid_value(const YamlValue& node, std::string_view expected,
                                                const Context& context);

Decoded<std::string> read_string(const YamlValue& node, const Context& context);
Decoded<bool> read_bool(const YamlValue& node, const Context& context);
Decoded<std::uint64_t> read_u64(const YamlValue& node, const Context& context);
Decoded<std::uint32_t> read_u32(const YamlValue& node, const Context& context);
Decoded<std::size_t> read_usize(const YamlValue& node, const Context& context);
Decoded<double> read_f64(const YamlValue& node, const Context& context);
Decoded<float> read_f32(const YamlValue& node, const Context& context);
// Any value, kept as written (tags included).
Decoded<YamlValue> read_any(const YamlValue& node, const Context& context);

// The index of the variant a node names among `spellings` (declaration order).
Decoded<std::size_t> read_variant(const YamlValue& node,
                                  std::span<const std::string_view> spellings,
                                  const Context& context);

template <class E, std::size_t N>
Reader<E> enum_reader(const std::array<std::string_view, N>& spellings) {
  return [&spellings](const YamlValue& node, const Context& context) -> Decoded<E> {
    auto index = read_variant(node, spellings, context);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  };
}

// A list: null is empty, anything but a sequence is a type error; items in order.
template <class T>
Decoded<std::vector<T>> read_list(const YamlValue& node_in, const Context& context,
                                  const Reader<T>& item) {
  const YamlValue& node = node_in.untagged();
  if (node.is_null()) return std::vector<T>{};
  if (!node.is_sequence()) return invalid_type(node, kExpectSequence, context);
  std::vector<T> out;
  out.reserve(node.items().size());
  for (const YamlValue& element : node.items()) {
    auto decoded = item(element, context);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out.push_back(std::move(*decoded));
  }
  return out;
}

template <class T>
Reader<std::vector<T>> list_reader(Reader<T> item) {
  return [item = std::move(item)](const YamlValue& node, const Context& context) {
    return read_list<T>(node, context, item);
  };
}

// The same reader at a secret position.
template <class T>
Reader<T> redacted(Reader<T> reader) {
  return [reader = std::move(reader)](const YamlValue& node, const Context& context) {
    Context secret = context;
    secret.redact = true;
    return reader(node, secret);
  };
}

// "1 element", "6 elements".
inline std::string elements(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element" : " elements");
}

// The string key of a mapping entry, or the "field identifier" type error.
Decoded<std::string_view> read_key(const YamlValue& key, const Context& context);

template <class R>
class RecordDecoder {
 public:
  using Apply =
      std::function<std::optional<error::YamlError>(R&, const YamlValue&, const Context&)>;

  explicit RecordDecoder(std::string record_name)
      : name_(std::move(record_name)), expected_(expect_struct(name_)) {}

  // Must occur; null goes to the reader.
  template <class T>
  RecordDecoder& required(std::string key, T R::*member, Reader<T> read) {
    return add(std::move(key), true, assign(member, std::move(read)));
  }

  // May be missing (the member keeps its initial value); null goes to the reader.
  template <class T>
  RecordDecoder& with_default(std::string key, T R::*member, Reader<T> read) {
    return add(std::move(key), false, assign(member, std::move(read)));
  }

  // Missing or null: absent.
  template <class T>
  RecordDecoder& optional(std::string key, std::optional<T> R::*member, Reader<T> read) {
    return add(std::move(key), false,
               [member, read = std::move(read)](
                   R& record, const YamlValue& node,
                   const Context& context) -> std::optional<error::YamlError> {
                 if (node.is_null()) {
                   record.*member = std::nullopt;
                   return std::nullopt;
                 }
                 auto decoded = read(node, context);
                 if (!decoded) return std::move(decoded.error());
                 record.*member = std::move(*decoded);
                 return std::nullopt;
               });
  }

  // Missing or null: empty.
  template <class T>
  RecordDecoder& list(std::string key, std::vector<T> R::*member, Reader<T> item) {
    return add(std::move(key), false, assign(member, list_reader<T>(std::move(item))));
  }

  // A field whose decoding does not fit the forms above.
  RecordDecoder& custom(std::string key, bool is_required, Apply apply) {
    return add(std::move(key), is_required, std::move(apply));
  }

  RecordDecoder& refuse_unknown_keys() {
    refuse_unknown_ = true;
    return *this;
  }

  const std::string& expectation() const { return expected_; }

  Decoded<R> decode(const YamlValue& node_in, const Context& context) const {
    const YamlValue& node = node_in.untagged();
    R record{};
    if (node.is_null()) return finish(std::move(record), std::vector<bool>(fields_.size()));
    if (!node.is_mapping()) return invalid_type(node, expected_, context);
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& entry : node.entries()) {
      auto key = read_key(entry.key, context);
      if (!key) return std::unexpected(std::move(key.error()));
      const std::size_t index = find(*key);
      if (index == fields_.size()) {
        if (refuse_unknown_) return fail(unknown_field(*key, keys()));
        continue;
      }
      if (seen[index]) return fail(duplicate_field(*key));
      seen[index] = true;
      if (auto failure = fields_[index].apply(record, entry.value, context)) {
        return std::unexpected(std::move(*failure));
      }
    }
    return finish(std::move(record), seen);
  }

  // The positional form: a sequence holding every field in declaration order.
  Decoded<R> decode_sequence(const YamlValue::Sequence& items, const Context& context) const {
    if (items.size() < fields_.size()) {
      return fail(invalid_length(items.size(), expected_ + " with " + elements(fields_.size())));
    }
    if (items.size() > fields_.size()) {
      return fail(invalid_length(items.size(), elements(fields_.size()) + " in sequence"));
    }
    R record{};
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (auto failure = fields_[i].apply(record, items[i], context)) {
        return std::unexpected(std::move(*failure));
      }
    }
    return record;
  }

  // A mapping or the positional form; anything else, null included, is a type error.
  Decoded<R> decode_mapping_or_sequence(const YamlValue& node_in, const Context& context) const {
    const YamlValue& node = node_in.untagged();
    if (node.is_mapping()) return decode(node, context);
    if (node.is_sequence()) return decode_sequence(node.items(), context);
    return invalid_type(node, expected_, context);
  }

  // The decoder must outlive the reader (decoders are built once, as function statics).
  Reader<R> reader() const {
    return [this](const YamlValue& node, const Context& context) { return decode(node, context); };
  }

 private:
  struct Field {
    std::string key;
    bool required;
    Apply apply;
  };

  template <class T>
  static Apply assign(T R::*member, Reader<T> read) {
    return [member, read = std::move(read)](
               R& record, const YamlValue& node,
               const Context& context) -> std::optional<error::YamlError> {
      auto decoded = read(node, context);
      if (!decoded) return std::move(decoded.error());
      record.*member = std::move(*decoded);
      return std::nullopt;
    };
  }

  RecordDecoder& add(std::string key, bool is_required, Apply apply) {
    fields_.push_back(Field{std::move(key), is_required, std::move(apply)});
    return *this;
  }

  std::vector<std::string_view> keys() const {
    std::vector<std::string_view> out;
    for (const Field& f : fields_) out.push_back(f.key);
    return out;
  }

  std::size_t find(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == key) return i;
    }
    return fields_.size();
  }

  Decoded<R> finish(R record, const std::vector<bool>& seen) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen[i]) return fail(missing_field(fields_[i].key));
    }
    return record;
  }

  std::string name_;
  std::string expected_;
  std::vector<Field> fields_;
  bool refuse_unknown_ = false;
};

}  // namespace plovrek::config::decode
