#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "signals/models.hpp"

// Small pieces the local classifiers' loaders share.
namespace plovrek::signals {

// An inference failure with this message.
inline std::unexpected<SignalEvaluationError> fail(std::string message) {
  return std::unexpected(SignalEvaluationError::inference(std::move(message)));
}

// The whole file as text, or why it could not be read ("No such file or directory (os error 2)").
inline std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno;
    return std::unexpected(fmt::format("{} (os error {})", std::generic_category().message(e), e));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read error"));
  return text.str();
}

}  // namespace plovrek::signals
