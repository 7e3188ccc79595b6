#pragma once

#include <expected>
#include <string>
#include <utility>

namespace plovrek::signals::tokenizer {

// The tokenizer's error text; callers wrap it in their step message
// ("failed to load tokenizer: {}", "tokenizer failed: {}").
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace plovrek::signals::tokenizer
