#pragma once

#include <expected>
#include <string>
#include <utility>

namespace plovrek::signals::nn {

// The error text of the tensor layer; callers wrap it in their own step message
// ("failed to load bert model: {}").
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace plovrek::signals::nn
