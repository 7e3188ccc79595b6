#pragma once

// A whole benchmark file: read it, pick the encoding by the name, decode exactly one record.

#include <expected>
#include <string>
#include <string_view>

#include "benchmark/decode/record.hpp"
#include "error/chain.hpp"
#include "utils/json/reader.hpp"
#include "utils/json/source.hpp"
#include "utils/yaml.hpp"

namespace plovrek::benchmark::decode {

// The file's bytes as UTF-8 text; an OS failure is its " (os error N)" text, bytes that are not
// UTF-8 "stream did not contain valid UTF-8".
std::expected<std::string, error::IoError> read_file_text(const std::string& path);

// JSON exactly when the last path component's extension (the text after its last dot, a name
// whose only dot leads it having none) is "json".
bool is_json_path(std::string_view path);

// The one document of a YAML text, duplicate keys kept for the record decoders. A stream
// without a document fails with "EOF while parsing a value"; an empty document is an empty
// value.
Decoded<utils::yaml::YamlValue> parse_yaml_document(std::string_view text);

template <class R>
Decoded<R> decode_yaml_text(std::string_view text) {
  auto tree = parse_yaml_document(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  YamlSource source(*tree, "");
  return decode_record<R>(source);
}

// One JSON value and nothing after it but white space. A byte-order mark is no white space.
template <class R>
Decoded<R> decode_json_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("expected value at line 1 column 1"));
  }
  utils::json::Reader reader(text);
  utils::json::TextSource text_source(reader);
  JsonSource source(text_source);
  auto record = decode_record<R>(source);
  if (!record) return std::unexpected(record.error() + reader.position_suffix());
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error() + reader.position_suffix());
  return record;
}

// The record in the file at `path`. The error carries one message and never the path.
template <class R>
std::expected<R, error::ErrorChain> decode_file(const std::string& path) {
  auto text = read_file_text(path);
  if (!text) return std::unexpected(error::ErrorChain(std::move(text.error())));
  auto record = is_json_path(path) ? decode_json_text<R>(*text) : decode_yaml_text<R>(*text);
  if (!record) return std::unexpected(error::ErrorChain::message(std::move(record.error())));
  return std::move(*record);
}

}  // namespace plovrek::benchmark::decode
