/*
 * Checks the fast byte count of a streamed chunk against the count taken from the parsed value.
 * scan_delta_bytes either returns a number, which must equal what inspect_streamed_chunk tallies
 * for the same text, or returns nothing and leaves the chunk to the parser. The table fixes which
 * of the two happens for each kind of chunk.
 */
#include "server/routes/chat_completions/streaming/delta_scan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "models/sse/event.hpp"
#include "server/routes/chat_completions/streaming/inspect.hpp"

namespace plovrek::server::routes::chat_completions::streaming {
namespace {

// The bytes inspect_streamed_chunk counts from the parsed value.
std::uint64_t parsed_count(const std::string& text) {
  models::sse::SseEvent event = models::sse::SseEvent::data(text);
  (void)event.json();
  // A fresh tally for each call, so the result covers this chunk alone.
  StreamTally tally;
  inspect_streamed_chunk(event, tally, 0);
  return tally.forwarded_bytes;
}

TEST(ScanDeltaBytes, CountsAsTheParsedValueOrLeavesTheChunkToIt) {
  struct Case {
    const char* name;
    std::string text;
    bool scanned;  // false: the scan must leave the chunk to the parser
  };
  // Well-formed JSON, but 71 levels deep with the object around it, so the scan must decline it
  // for its depth alone.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const Case cases[] = {
      {"content", R"({"id":"c1","choices":[{"index":0,"delta":{"content":"ab"}}]})", true},
      {"every text field and tool call",
       R"({"choices":[{"delta":{"content":"ab","refusal":"c","reasoning":"d",
          "reasoning_content":"ef","tool_calls":[{"function":{"name":"fn","arguments":"{}"}},
          {"function":{"name":7}},3]}},{"delta":{"content":"g"}}]})",
       true},
      {"escapes decode", R"({"choices":[{"delta":{"content":"a\n\u00e9\u20ac\ud83d\ude00\"\/"}}]})",
       true},
      {"raw UTF-8",
       "{\"choices\":[{\"delta\":{\"content\":\"h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}}]}", true},
      {"long text, raw UTF-8 and an escape past the first words",
       "{\"choices\":[{\"delta\":{\"content\":\"abcdefghij\xC3\xA9klmnopqrstuvw\\nxyz0123456789\"}}"
       "]}",
       true},
      {"fields of other kinds count nothing",
       R"({"choices":{"delta":{"content":"x"}},"x":[{"delta":{"content":"y"}}]})", true},
      {"non-string text and non-object deltas",
       R"( {"choices":[{"delta":{"content":7,"refusal":null}},{"delta":["a"]},"s",
          {"delta":{"tool_calls":{"function":{"name":"n"}}}}]} )",
       true},
      {"other members",
       R"({"created":-0.5,"model":"m","choices":[{"finish_reason":null,"logprobs":{"a":[true,false,0]},
          "delta":{"role":"assistant","content":""}}],"system_fingerprint":"fp"})",
       true},
      {"usage report", R"({"choices":[],"usage":{"prompt_tokens":4}})", false},
      {"the word usage in the text", R"({"choices":[{"delta":{"content":"usage"}}]})", false},
      {"an error member at the top", R"({"error":null,"choices":[{"delta":{"content":"a"}}]})",
       false},
      {"an error member deeper down", R"({"choices":[{"delta":{"content":"a"},"error":1}]})", true},
      {"content given twice", R"({"choices":[{"delta":{"content":"a","content":"bc"}}]})", false},
      {"choices given twice", R"({"choices":[],"choices":[{"delta":{"content":"a"}}]})", false},
      {"escaped key", R"({"choices":[{"delta":{"con\u0074ent":"abc"}}]})", false},
      {"exponent", R"({"created":1e400,"choices":[{"delta":{"content":"a"}}]})", false},
      {"leading zero", R"({"n":01,"choices":[]})", false},
      {"lone surrogate", R"({"choices":[{"delta":{"content":"\udc00"}}]})", false},
      {"overlong UTF-8", "{\"choices\":[{\"delta\":{\"content\":\"\xC0\xAF\"}}]}", false},
      {"control byte", "{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}", false},
      {"control byte past the first words",
       "{\"choices\":[{\"delta\":{\"content\":\"abcdefghijklmnop\x1f\"}}]}", false},
      {"ill-formed UTF-8 past the first words",
       "{\"choices\":[{\"delta\":{\"content\":\"abcdefghijklmnop\xE2\x82\"}}]}", false},
      {"not an object", R"(["choices"])", false},
      {"trailing comma", R"({"choices":[{"delta":{"content":"a"}}],})", false},
      {"trailing text", R"({"choices":[]}x)", false},
      {"cut short", R"({"choices":[{"delta":{"content":"a)", false},
      {"deep nesting", "{\"a\":" + deep + "}", false},
  };
  for (const auto& c : cases) {
    const auto scanned = scan_delta_bytes(c.text);
    // Checked in both directions, so a scan that starts accepting a chunk it should hand over
    // fails here even if its count would be right.
    EXPECT_EQ(scanned.has_value(), c.scanned) << c.name;
    // Several declined texts are malformed, so the parsed count is taken only where the scan gave
    // an answer to compare.
    if (scanned) {
      EXPECT_EQ(*scanned, parsed_count(c.text)) << c.name;
    }
  }
}

}  // namespace
}  // namespace plovrek::server::routes::chat_completions::streaming
