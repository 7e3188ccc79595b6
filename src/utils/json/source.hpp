#pragma once

// The two member sources every JSON record decoder is written over, so that one decoder serves
// both paths: ValueSource walks a parsed value (members in key order, no duplicates, no position)
// and moves what it reads out of it; TextSource pulls from a Reader (document order, repeated keys
// visible, position known). A decoder reads each value it is handed exactly once, through one of
// the read or for_each operations, or leaves it to be skipped.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "utils/decode_message.hpp"
#include "utils/json/reader.hpp"

namespace plovrek::utils::json {

using Status = std::expected<void, std::string>;

// A value inside a parsed document. The decoder consumes it: strings and values are moved out.
class ValueSource {
 public:
  static constexpr bool kFromText = false;

  explicit ValueSource(nlohmann::json& value) : value_(&value) {}

  std::expected<ValueKind, std::string> kind() const {
    using T = nlohmann::json::value_t;
    switch (value_->type()) {
      case T::null:
        return ValueKind::Null;
      case T::boolean:
        return ValueKind::Boolean;
      case T::number_unsigned:
        return ValueKind::Unsigned;
      case T::number_integer:
        return ValueKind::Signed;
      case T::number_float:
        return ValueKind::Float;
      case T::string:
        return ValueKind::String;
      case T::array:
        return ValueKind::Array;
      case T::object:
        return ValueKind::Object;
      case T::binary:
      case T::discarded:
        break;
    }
    return ValueKind::Null;
  }

  // The value as invalid-type and invalid-value messages describe it.
  std::expected<utils::decode_message::Found, std::string> found() const {
    using utils::decode_message::Found;
    switch (*kind()) {
      case ValueKind::Null:
        return Found::null();
      case ValueKind::Boolean:
        return Found::boolean(value_->get<bool>());
      case ValueKind::Unsigned:
        return Found::unsigned_integer(value_->get<std::uint64_t>());
      case ValueKind::Signed:
        return Found::signed_integer(value_->get<std::int64_t>());
      case ValueKind::Float:
        return Found::floating(value_->get<double>());
      case ValueKind::String:
        return Found::string(value_->get_ref<const std::string&>());
      case ValueKind::Array:
        return Found::sequence();
      case ValueKind::Object:
        return Found::map();
    }
    return Found::null();
  }

  Status read_null() { return {}; }
  std::expected<bool, std::string> read_bool() const { return value_->get<bool>(); }

  std::expected<Number, std::string> read_number() const {
    Number number;
    number.kind = *kind();
    if (number.kind == ValueKind::Unsigned) number.unsigned_value = value_->get<std::uint64_t>();
    if (number.kind == ValueKind::Signed) number.signed_value = value_->get<std::int64_t>();
    if (number.kind == ValueKind::Float) number.float_value = value_->get<double>();
    return number;
  }

  std::expected<std::string, std::string> read_string() {
    return std::move(value_->get_ref<std::string&>());
  }

  std::expected<nlohmann::json, std::string> read_value() { return std::move(*value_); }

  Status skip() { return {}; }

  // Number of elements of an array value.
  std::size_t length() const { return value_->size(); }

  // Calls f(ValueSource&) for every element in order; the first failure stops the walk.
  template <class F>
  Status for_each_element(F&& f) {
    for (auto& element : value_->get_ref<nlohmann::json::array_t&>()) {
      ValueSource source(element);
      if (auto ok = f(source); !ok) return ok;
    }
    return {};
  }

  // Calls f(std::string key, ValueSource&) for every member in key order.
  template <class F>
  Status for_each_member(F&& f) {
    for (auto& [key, member] : value_->get_ref<nlohmann::json::object_t&>()) {
      ValueSource source(member);
      if (auto ok = f(std::string(key), source); !ok) return ok;
    }
    return {};
  }

 private:
  nlohmann::json* value_;
};

// The value at the reader's position. Errors carry no position; the caller that owns the Reader
// appends Reader::position_suffix() once decoding has stopped.
class TextSource {
 public:
  static constexpr bool kFromText = true;

  explicit TextSource(Reader& reader) : reader_(&reader) {}

  std::expected<ValueKind, std::string> kind() const { return reader_->peek(); }

  // Reads a scalar to describe it; a container is described without being read.
  std::expected<utils::decode_message::Found, std::string> found() {
    using utils::decode_message::Found;
    auto value_kind = reader_->peek();
    if (!value_kind) return std::unexpected(value_kind.error());
    switch (*value_kind) {
      case ValueKind::Null:
        if (auto ok = read_null(); !ok) return std::unexpected(ok.error());
        return Found::null();
      case ValueKind::Boolean: {
        auto value = read_bool();
        if (!value) return std::unexpected(value.error());
        return Found::boolean(*value);
      }
      case ValueKind::Unsigned:
      case ValueKind::Signed:
      case ValueKind::Float: {
        auto number = read_number();
        if (!number) return std::unexpected(number.error());
        if (number->kind == ValueKind::Unsigned) {
          return Found::unsigned_integer(number->unsigned_value);
        }
        if (number->kind == ValueKind::Signed) return Found::signed_integer(number->signed_value);
        return Found::floating(number->float_value);
      }
      case ValueKind::String: {
        auto text = read_string();
        if (!text) return std::unexpected(text.error());
        return Found::string(*text);
      }
      case ValueKind::Array:
        return Found::sequence();
      case ValueKind::Object:
        return Found::map();
    }
    return Found::null();
  }

  Status read_null() {
    consumed_ = true;
    return reader_->read_null();
  }
  std::expected<bool, std::string> read_bool() {
    consumed_ = true;
    return reader_->read_bool();
  }
  std::expected<Number, std::string> read_number() {
    consumed_ = true;
    return reader_->read_number();
  }
  std::expected<std::string, std::string> read_string() {
    consumed_ = true;
    return reader_->read_string();
  }
  std::expected<nlohmann::json, std::string> read_value() {
    consumed_ = true;
    return reader_->read_value();
  }
  Status skip() {
    consumed_ = true;
    return reader_->skip_value();
  }

  template <class F>
  Status for_each_element(F&& f) {
    consumed_ = true;
    if (auto ok = reader_->begin_array(); !ok) return ok;
    while (true) {
      auto more = reader_->next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      TextSource source(*reader_);
      if (auto ok = f(source); !ok) return ok;
      if (auto ok = source.finish(); !ok) return ok;
    }
  }

  template <class F>
  Status for_each_member(F&& f) {
    consumed_ = true;
    if (auto ok = reader_->begin_object(); !ok) return ok;
    while (true) {
      auto key = reader_->next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      TextSource source(*reader_);
      if (auto ok = f(std::move(**key), source); !ok) return ok;
      if (auto ok = source.finish(); !ok) return ok;
    }
  }

 private:
  // Skips a value the decoder left unread.
  Status finish() { return consumed_ ? Status{} : skip(); }

  Reader* reader_;
  bool consumed_ = false;
};

}  // namespace plovrek::utils::json
