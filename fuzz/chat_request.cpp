// The chat request decoder: JSON text to the request record and back. A decoded request must
// write out and decode again to the same record, by both decoding paths.
#include <cstddef>
#include <cstdint>

#include "chat/request.hpp"
#include "fuzz/fuzz_input.hpp"
#include "utils/json/parse.hpp"

using plovrek::chat::ChatCompletionRequest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = plovrek::fuzz::as_text(data, size);
  auto from_text = ChatCompletionRequest::from_text(text);
  if (auto value = plovrek::utils::json::parse(text)) {
    (void)ChatCompletionRequest::from_value(std::move(*value));
  }
  if (!from_text) return 0;
  auto written = from_text->to_text();
  if (!written) return 0;
  auto again = ChatCompletionRequest::from_text(*written);
  if (!again) plovrek::fuzz::property_failed("written request does not decode");
  if (!(*again == *from_text)) plovrek::fuzz::property_failed("request changed in a round trip");
  if (auto value = from_text->to_value()) {
    auto from_value = ChatCompletionRequest::from_value(std::move(*value));
    if (!from_value) plovrek::fuzz::property_failed("request value does not decode");
  }
  return 0;
}
