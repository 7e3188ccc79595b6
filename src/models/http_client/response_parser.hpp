#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "models/http_client/types.hpp"

namespace plovrek::models::http_client {

// The header bytes of one answer that are read at most, as curl allows.
inline constexpr std::uint32_t kMaxHeadBytes = 100 * 1024;

// Parses one answer into its head (lower-case names, trimmed values) and the decoded body bytes
// that have come and are not taken yet. Bodies of any length; chunked, sized or until close.
class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  // `no_body`: the answer to a HEAD request, whose head announces a body that does not follow.
  explicit ResponseParser(bool no_body);

  ResponseHead& head() { return head_; }
  std::string& body() { return body_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  ResponseHead head_;
  std::string body_;
};

}  // namespace plovrek::models::http_client
