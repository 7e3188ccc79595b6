// The server-sent-event parser. The first bytes choose chunk lengths; the rest is the stream.
// Whatever the cuts, the events must equal those of the whole stream fed at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "models/sse/parser.hpp"

using plovrek::models::sse::SseEvent;
using plovrek::models::sse::SseParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t cut_count = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::uint8_t* cuts = data + 1;
  const auto stream = plovrek::fuzz::as_text(data + 1 + cut_count, size - 1 - cut_count);

  SseParser whole;
  auto expected = whole.feed(stream);

  SseParser pieces;
  std::vector<SseEvent> events;
  bool overflow = false;
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    std::size_t length = i < cut_count ? cuts[i] : stream.size() - at;
    length = std::min(length, stream.size() - at);
    auto fed = pieces.feed(stream.substr(at, length));
    at += length;
    if (!fed) {
      overflow = true;
      break;
    }
    events.insert(events.end(), fed->begin(), fed->end());
  }
  if (!expected || overflow) return 0;  // the limit is checked per chunk, so cuts may differ
  if (events != *expected) plovrek::fuzz::property_failed("chunk boundaries changed the events");
  if (pieces.unfinished() != whole.unfinished())
    plovrek::fuzz::property_failed("chunk boundaries changed the unfinished state");
  return 0;
}
