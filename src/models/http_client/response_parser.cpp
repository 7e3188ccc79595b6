/*
 * Collects what Beast's parser reports while it is fed: the status, then the fields, then the body
 * bytes, whether sized or chunked. Repeated headers stay separate entries in order of arrival.
 * body_ grows with each piece until a caller takes the bytes through body().
 */
#include "models/http_client/response_parser.hpp"

#include <string_view>

#include "utils/white_space.hpp"

namespace plovrek::models::http_client {

ResponseParser::ResponseParser(bool no_body) {
  header_limit(kMaxHeadBytes);
  // Beast's default limit would otherwise fail a long body.
  body_limit(boost::none);
  // Everything the buffer holds is parsed at once, the body included.
  eager(true);
  skip(no_body);
}

void ResponseParser::on_response_impl(int code, string_view, int, error_code&) {
  head_.status = static_cast<unsigned>(code);
}

void ResponseParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                   error_code&) {
  std::string lower(name.data(), name.size());
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  head_.headers.emplace_back(
      std::move(lower),
      std::string(utils::trim_blanks(std::string_view(value.data(), value.size()))));
}

std::size_t ResponseParser::on_body_impl(string_view body, error_code&) {
  body_.append(body.data(), body.size());
  // The count tells the parser that the whole piece is consumed.
  return body.size();
}

std::size_t ResponseParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

}  // namespace plovrek::models::http_client
