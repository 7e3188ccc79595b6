#pragma once

// Record decoding for the benchmark files. Each record is one table of its fields in declaration
// order; the same table decodes a YAML mapping and a JSON object (or the JSON positional array),
// each over its own member source. The table's order decides which missing field is reported
// first and the element order of the positional form.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "benchmark/decode/json_source.hpp"
#include "benchmark/decode/yaml_source.hpp"
#include "config/decode.hpp"
#include "utils/decode_message.hpp"

namespace plovrek::benchmark::decode {

enum class Presence {
  Required,   // a missing key fails
  Optional,   // a missing key is absent
  Defaulted,  // a missing key keeps the record's initial value
};

template <class R>
struct Field {
  std::string_view key;
  Presence presence;
  // The positional form may end before this field (it then keeps its initial value).
  bool may_end_positional;
  Status (*from_yaml)(R&, YamlSource&);
  Status (*from_json)(R&, JsonSource&);

  Status read(R& record, YamlSource& source) const { return from_yaml(record, source); }
  Status read(R& record, JsonSource& source) const { return from_json(record, source); }
};

template <class R>
struct RecordSpec {
  std::string_view name;  // "LabeledTestCase"
  std::vector<Field<R>> fields;
};

// The table of a record; defined beside the record.
template <class R>
const RecordSpec<R>& record_spec();

// ---------------------------------------------------------------------------------------------
// Value codecs: each reads one field type from either source.

struct Text {
  using value_type = std::string;
  template <class S>
  static Decoded<value_type> read(S& source) {
    return source.text();
  }
};

struct OptionalText {
  using value_type = std::optional<std::string>;
  template <class S>
  static Decoded<value_type> read(S& source) {
    return source.optional_text();
  }
};

template <class T>
constexpr std::string_view unsigned_width() {
  static_assert(std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>);
  return std::is_same_v<T, std::uint32_t> ? config::decode::kExpectU32 : config::decode::kExpectU64;
}

template <class T>
struct Unsigned {
  using value_type = T;
  template <class S>
  static Decoded<value_type> read(S& source) {
    auto value = source.unsigned_integer(std::numeric_limits<T>::max(), unsigned_width<T>());
    if (!value) return std::unexpected(std::move(value.error()));
    return static_cast<T>(*value);
  }
};

template <class T>
struct OptionalUnsigned {
  using value_type = std::optional<T>;
  template <class S>
  static Decoded<value_type> read(S& source) {
    auto value = source.optional_unsigned(std::numeric_limits<T>::max(), unsigned_width<T>());
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return value_type();
    return value_type(static_cast<T>(**value));
  }
};

template <class R, class S>
Decoded<R> decode_record(S& source);

template <class R>
struct RecordOf {
  using value_type = R;
  template <class S>
  static Decoded<value_type> read(S& source) {
    return decode_record<R>(source);
  }
};

template <class Item>
struct ListOf {
  using value_type = std::vector<typename Item::value_type>;
  template <class S>
  static Decoded<value_type> read(S& source) {
    value_type out;
    auto walked = source.for_each_item([&](S& item) -> Status {
      auto value = Item::read(item);
      if (!value) return std::unexpected(std::move(value.error()));
      out.push_back(std::move(*value));
      return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Table entries.

template <class R, class Codec, auto Member, class S>
Status assign(R& record, S& source) {
  auto value = Codec::read(source);
  if (!value) return std::unexpected(std::move(value.error()));
  record.*Member = std::move(*value);
  return {};
}

template <class R, class Codec, auto Member>
Field<R> field(std::string_view key, Presence presence, bool may_end_positional = false) {
  return Field<R>{key, presence, may_end_positional, &assign<R, Codec, Member, YamlSource>,
                  &assign<R, Codec, Member, JsonSource>};
}

// ---------------------------------------------------------------------------------------------
// The walk.

template <class R, class S>
Decoded<R> decode_record(S& source) {
  const RecordSpec<R>& spec = record_spec<R>();
  const std::size_t count = spec.fields.size();
  const std::string expectation = config::decode::expect_struct(spec.name);
  auto shape = source.record(expectation);
  if (!shape) return std::unexpected(std::move(shape.error()));
  R record{};

  if constexpr (S::kPositional) {
    if (*shape == RecordShape::Positional) {
      std::size_t index = 0;
      auto walked = source.for_each_element([&](S& element) -> Status {
        if (index == count) return element.fail("trailing characters");
        return spec.fields[index++].read(record, element);
      });
      if (!walked) return std::unexpected(std::move(walked.error()));
      for (std::size_t i = index; i < count; ++i) {
        if (!spec.fields[i].may_end_positional) {
          return source.fail(config::decode::invalid_length(
              i, expectation + " with " + config::decode::elements(count)));
        }
      }
      return record;
    }
  }

  std::vector<bool> seen(count, false);
  auto walked = source.for_each_member([&](std::string_view key, S& value) -> Status {
    std::size_t index = 0;
    while (index < count && spec.fields[index].key != key) ++index;
    if (index == count) return {};  // not a field: skipped with its value
    if (seen[index]) return value.fail_duplicate(config::decode::duplicate_field(key));
    seen[index] = true;
    return spec.fields[index].read(record, value);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  for (std::size_t i = 0; i < count; ++i) {
    if (spec.fields[i].presence == Presence::Required && !seen[i]) {
      return source.fail(config::decode::missing_field(spec.fields[i].key));
    }
  }
  return record;
}

}  // namespace plovrek::benchmark::decode
