/*
 * Supplies what the record decoders start from. read_file_text gives the whole file as checked
 * UTF-8, is_json_path chooses the encoding by name, and parse_yaml_document builds the tree for
 * the YAML branch; the JSON branch decodes straight from the text.
 */
#include "benchmark/decode/document.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <yaml.h>

#include <cerrno>
#include <memory>

#include "utils/env.hpp"

namespace plovrek::benchmark::decode {

namespace {

// Whether the stream holds a document at all: an empty text and one of comments only hold none,
// a lone document marker holds an empty one. Called on text the tree parser accepted.
bool has_document(std::string_view text) {
  yaml_parser_t parser;
  // A parser that cannot start, or fails later in the loop, counts as "has a document", so the
  // caller keeps the tree it already parsed.
  if (yaml_parser_initialize(&parser) == 0) return true;
  std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  while (true) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) return true;
    const yaml_event_type_t type = event.type;
    // libyaml clears the event here, which is why the type was copied out first.
    yaml_event_delete(&event);
    if (type == YAML_DOCUMENT_START_EVENT) return true;
    if (type == YAML_STREAM_END_EVENT) return false;
  }
}

}  // namespace

std::expected<std::string, error::IoError> read_file_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error::IoError::from_errno(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved before it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(error::IoError::from_errno(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the joined text, because a multi-byte character can be split between two reads.
  if (!utils::env::is_valid_utf8(text)) {
    return std::unexpected(error::IoError::other("stream did not contain valid UTF-8"));
  }
  return text;
}

bool is_json_path(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  const auto dot = path.rfind('.');
  // "runs/a.json/" is JSON once its slash is trimmed; ".json" has its dot at 0 and is not.
  if (dot == std::string_view::npos || dot == 0) return false;
  return path.substr(dot + 1) == "json";
}

Decoded<utils::yaml::YamlValue> parse_yaml_document(std::string_view text) {
  auto tree = utils::yaml::parse(text, {.duplicate_keys = utils::yaml::DuplicateKeys::Keep});
  if (!tree) {
    return std::unexpected(YamlSource::located("", tree.error().message, tree.error().location));
  }
  const auto& root = *tree;
  // "~" and "null" have text and pass as values. Only a null with no text needs the second scan,
  // which tells "---" from an empty stream.
  if (root.is_null() && !root.quoted() && root.text().empty() && !has_document(text)) {
    return std::unexpected(std::string("EOF while parsing a value"));
  }
  return std::move(*tree);
}

}  // namespace plovrek::benchmark::decode
