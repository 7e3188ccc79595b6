// The HTTP/1.1 request reader of the server over raw bytes: request heads, bodies by length or
// in chunks with extensions and trailers, and the requests pipelined after them. The low five
// bits of the first byte say how many of the next bytes are the lengths of the pieces the rest
// arrives in (as reads would bring it); its high three bits choose the limits, the server's
// (0) or small ones that inputs can reach. Whatever the cuts, the requests read and the way
// reading ends must equal those of the whole input read at once, and every request read has a
// head whose framing only one reading allows.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "server/http/http1_parser.hpp"
#include "server/http/limits.hpp"

namespace {

using plovrek::server::http::Http1RequestParser;
using State = Http1RequestParser::State;

struct Read {
  std::vector<std::string> requests;  // method, target, version, keep-alive and body of each
  State last = State::NeedMore;
  unsigned refusal = 0;
};

std::string_view trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// A request taken has at most one length, given as one number; a host, one at most and one
// with HTTP/1.1; and no transfer coding but a single chunked of HTTP/1.1, without a length.
bool framing_is_unambiguous(const Http1RequestParser::Message& message) {
  namespace bhttp = boost::beast::http;
  std::size_t lengths = 0;
  std::size_t hosts = 0;
  std::size_t codings = 0;
  bool chunked = false;
  for (const auto& field : message) {
    if (field.name() == bhttp::field::content_length) {
      ++lengths;
      if (field.value().find(',') != std::string_view::npos) return false;
    } else if (field.name() == bhttp::field::host) {
      ++hosts;
    } else if (field.name() == bhttp::field::transfer_encoding) {
      // A list, whose empty elements do not count.
      std::string_view list = field.value();
      for (auto comma = list.find(','); !list.empty(); comma = list.find(',')) {
        const auto element = trimmed(list.substr(0, comma));
        if (!element.empty()) {
          ++codings;
          chunked = boost::beast::iequals(element, "chunked");
        }
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      }
    }
  }
  if (lengths > 1 || hosts > 1 || (hosts == 0 && message.version() >= 11)) return false;
  if (codings == 0) return true;
  return codings == 1 && chunked && lengths == 0 && message.version() >= 11;
}

// Feeds the pieces as the session does: after each one, parse until more bytes are needed;
// a complete request is followed by the next from the bytes left.
struct Limits {
  std::size_t head = plovrek::server::http::kMaxRequestHeadBytes;
  std::size_t body = plovrek::server::http::kMaxRequestBodyBytes;
};

Read read_all(std::string_view input, const std::vector<std::size_t>& cuts, Limits limits) {
  Read read;
  boost::beast::flat_buffer buffer;
  std::optional<Http1RequestParser> parser;
  parser.emplace(limits.head, limits.body);
  bool head_checked = false;
  std::size_t at = 0;
  for (std::size_t i = 0; at < input.size(); ++i) {
    std::size_t length = i < cuts.size() ? cuts[i] : input.size() - at;
    length = std::min(length, input.size() - at);
    auto space = buffer.prepare(length);
    boost::asio::buffer_copy(space, boost::asio::buffer(input.data() + at, length));
    buffer.commit(length);
    at += length;
    for (;;) {
      read.last = parser->parse(buffer);
      if (read.last == State::Refused) {
        read.refusal = parser->refusal_status();
        if (read.refusal != 400 && read.refusal != 413 && read.refusal != 431 &&
            read.refusal != 500 && read.refusal != 501) {
          plovrek::fuzz::property_failed("refusal with an unexpected status");
        }
        return read;
      }
      if (read.last == State::NeedMore) break;
      auto& message = parser->message();
      // Checked once the head is complete: a trailer's fields join the message later, and do not
      // frame it.
      if (!head_checked && !framing_is_unambiguous(message)) {
        plovrek::fuzz::property_failed("a head of ambiguous framing was taken");
      }
      head_checked = true;
      if (read.last == State::HeadDone) continue;
      if (message.body().size() > limits.body) {
        plovrek::fuzz::property_failed("body beyond the limit");
      }
      std::string record(message.method_string());
      record += ' ';
      record += message.target();
      record += ' ';
      record += std::to_string(message.version());
      record += message.keep_alive() ? " keep-alive " : " close ";
      record += message.body();
      read.requests.push_back(std::move(record));
      parser.emplace(limits.head, limits.body);
      head_checked = false;
      if (buffer.size() == 0) break;
    }
  }
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t cut_count = std::min<std::size_t>(data[0] % 32, size - 1);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < cut_count; ++i) cuts.push_back(1 + data[1 + i] % 64);
  const auto input = plovrek::fuzz::as_text(data + 1 + cut_count, size - 1 - cut_count);

  Limits limits;
  if (const unsigned scale = data[0] >> 5; scale != 0) {
    limits.head = std::size_t{32} << scale;
    limits.body = std::size_t{16} << scale;
  }

  const Read whole = read_all(input, {}, limits);
  const Read pieces = read_all(input, cuts, limits);
  if (whole.requests != pieces.requests) {
    plovrek::fuzz::property_failed("read boundaries changed the requests");
  }
  // Beast checks a head that arrived whole at once, but waits for the end of one that did not
  // (or for the limit): a malformed head may be refused early, or still wait for more bytes, or
  // be a 400 or a 431, by where reads end. Anything else must not depend on them.
  const bool same_end = whole.last == pieces.last && whole.refusal == pieces.refusal;
  const bool one_refused_early = (whole.last == State::Refused && pieces.last == State::NeedMore) ||
                                 (pieces.last == State::Refused && whole.last == State::NeedMore);
  const bool head_refusals = whole.last == State::Refused && pieces.last == State::Refused &&
                             std::min(whole.refusal, pieces.refusal) == 400 &&
                             std::max(whole.refusal, pieces.refusal) == 431;
  if (!same_end && !one_refused_early && !head_refusals) {
    plovrek::fuzz::property_failed("read boundaries changed the way reading ended");
  }
  return 0;
}
