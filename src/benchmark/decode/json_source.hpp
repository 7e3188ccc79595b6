#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "benchmark/decode/yaml_source.hpp"
#include "utils/json/source.hpp"

namespace plovrek::benchmark::decode {

// A value of a JSON text as the benchmark files read it, over the streaming text source: strict
// types (a text field takes only a string), repeated keys visible to the record decoder, and the
// positional array form of a record. Failures carry no position; the document reader appends
// where it stopped.
class JsonSource {
 public:
  static constexpr bool kPositional = true;

  explicit JsonSource(utils::json::TextSource& source) : source_(&source) {}

  Decoded<std::string> text() const;
  Decoded<std::optional<std::string>> optional_text() const;
  Decoded<std::uint64_t> unsigned_integer(std::uint64_t max, std::string_view width) const;
  Decoded<std::optional<std::uint64_t>> optional_unsigned(std::uint64_t max,
                                                          std::string_view width) const;

  template <class F>
  Status for_each_item(F&& f) const {
    auto kind = source_->kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != utils::json::ValueKind::Array) return invalid_type("a sequence");
    return for_each_element(std::forward<F>(f));
  }

  // An object, or an array of the record's fields in declaration order.
  Decoded<RecordShape> record(std::string_view expectation) const;

  template <class F>
  Status for_each_member(F&& f) const {
    return source_->for_each_member([&](std::string key, utils::json::TextSource& member) {
      JsonSource value(member);
      return f(std::string_view(key), value);
    });
  }

  template <class F>
  Status for_each_element(F&& f) const {
    return source_->for_each_element([&](utils::json::TextSource& element) {
      JsonSource value(element);
      return f(value);
    });
  }

  std::unexpected<std::string> fail(std::string_view text) const {
    return std::unexpected(std::string(text));
  }
  std::unexpected<std::string> fail_duplicate(std::string_view text) const { return fail(text); }

 private:
  std::unexpected<std::string> invalid_type(std::string_view expected) const;

  utils::json::TextSource* source_;
};

}  // namespace plovrek::benchmark::decode
