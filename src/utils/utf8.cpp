/*
 * Copies well-formed sequences and replaces the others, advancing by at least one byte per round
 * so the loop ends.
 */
#include "utils/utf8.hpp"

namespace plovrek::utils {

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool valid = false;
    const std::size_t step = utf8_maximal_prefix(bytes, i, valid);
    if (valid) {
      out.append(bytes.substr(i, step));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += step;
  }
  return out;
}

}  // namespace plovrek::utils
