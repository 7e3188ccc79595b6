#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace plovrek::utils::json {

// Deepest nesting of arrays and objects accepted anywhere in a document; the outermost container
// is level 1. Deeper documents are refused so that no recursive walk over a value can exhaust the
// stack.
inline constexpr std::size_t kMaxDepth = 127;

// Most values (scalars, arrays and objects; member keys are not values) one document may hold.
// A parsed value costs tens of bytes per value whatever its text, so a body of millions of tiny
// members would take many times its own size.
inline constexpr std::size_t kMaxValues = 1'000'000;

// Most heap bytes the parsed value of one document may take, by the estimate of
// estimated_bytes(): four times the largest request body (32 MiB).
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{4} * 32 * 1024 * 1024;

// Texts up to this size are first read by the module's own reader, several times faster than the
// library's parser on the long strings that make up most of a chat body or answer. It accepts
// exactly the texts the library accepts, with the same values; whatever it refuses is parsed again
// by the library, so refusals keep their wording. No text this short can decode past
// kMaxDecodedBytes (a byte of text decodes to a few tens of bytes at most), and the reader itself
// refuses what passes kMaxDepth or kMaxValues.
inline constexpr std::size_t kOwnReaderMaxBytes = std::size_t{1024} * 1024;

struct ParseError {
  enum class Kind {
    Invalid,   // not JSON, or nested deeper than kMaxDepth
    TooLarge,  // more than kMaxValues values, or more than kMaxDecodedBytes once decoded
  };
  Kind kind = Kind::Invalid;
  std::string text;
};

// Parses one complete JSON text (bodies, upstream answers, files) into a value. Objects keep their
// members sorted by key; of two equal keys the last one stays, and with `repeated_top_level_keys`
// the keys given more than once in the outermost object are appended there (once per repeat).
// Numbers keep their class: unsigned, negative integer or float. The values are counted over the
// text before anything is built, so a refusal for their number costs no memory. Never throws.
std::expected<nlohmann::json, ParseError> parse_document(
    std::string_view text, std::vector<std::string>* repeated_top_level_keys = nullptr);

// parse_document() with the error as its text.
std::expected<nlohmann::json, std::string> parse(std::string_view text);

// An estimate of the heap bytes a value takes: its nodes, member keys and string contents.
std::size_t estimated_bytes(const nlohmann::json& value);

// Whether parse_document() would refuse the written text of `value` as too large (more than
// kMaxValues values, or more than kMaxDecodedBytes decoded).
bool exceeds_document_limits(const nlohmann::json& value);

// A test aid: the number of documents parse_document() was asked to parse in this process, whether
// they parsed or not. A relaxed counter, cheap enough to stay in every build.
std::uint64_t documents_parsed();

}  // namespace plovrek::utils::json
