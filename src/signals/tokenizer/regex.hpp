#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "signals/tokenizer/error.hpp"

struct re_pattern_buffer;

namespace plovrek::signals::tokenizer {

// Most backtracking steps one match attempt may take. Patterns come from downloaded
// files and run on every request text; real tokenizer patterns need a handful.
inline constexpr unsigned long kRegexRetryLimit = 1'000'000;

// A pattern of a tokenizer file, compiled with Oniguruma (Ruby syntax, UTF-8).
// Immutable and safe to search from many threads.
class Regex {
 public:
  static Result<std::shared_ptr<const Regex>> compile(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Non-empty, non-overlapping matches as byte ranges [begin, end), left to right.
  Result<std::vector<std::pair<std::size_t, std::size_t>>> find_all(std::string_view text) const;

 private:
  explicit Regex(re_pattern_buffer* regex) : regex_(regex) {}
  re_pattern_buffer* regex_;
};

}  // namespace plovrek::signals::tokenizer
