#include "models/sse/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plovrek::models::sse {
namespace {

// Feeds the chunks in order and returns the events each one completed.
std::vector<std::vector<SseEvent>> feed_all(SseParser& parser,
                                            const std::vector<std::string>& chunks) {
  std::vector<std::vector<SseEvent>> out;
  for (const auto& chunk : chunks) {
    auto events = parser.feed(chunk);
    EXPECT_TRUE(events.has_value()) << chunk;
    out.push_back(events.value_or(std::vector<SseEvent>{}));
  }
  return out;
}

TEST(SseParser, EventCutAcrossChunksCompletesOnTheBlankLine) {
  SseParser parser;
  auto events = feed_all(parser, {"da", "ta: hel", "lo\n", "\n"});
  EXPECT_TRUE(events[0].empty() && events[1].empty() && events[2].empty());
  EXPECT_TRUE(parser.unfinished() == false);
  EXPECT_EQ(events[3], (std::vector<SseEvent>{SseEvent::data("hello")}));
}

TEST(SseParser, WholeInputs) {
  const struct {
    std::string input;
    std::vector<SseEvent> events;
  } cases[] = {
      {"data: a\r\ndata: b\r\n\r\n", {SseEvent::data("a\nb")}},
      {"data:x\n\n", {SseEvent::data("x")}},
      {"data:  x\n\n", {SseEvent::data(" x")}},
      {"data:\n\n", {SseEvent::data("")}},
      {"data\n\n", {}},
      {"Data: x\n\n", {}},
      {": keep\n\n", {SseEvent::comment(" keep")}},
      {": one\n: two\n\n", {SseEvent::comment(" one\n two")}},
      {":\n:x\n\n", {SseEvent::comment("x")}},
      {": c\ndata: d\n\n", {SseEvent::data("d")}},
      {"event: e\nid: 1\nretry: 5\ndata: d\n\n", {SseEvent::data("d")}},
      {"\n\n\n", {}},
      {"data: a\rdata: b\n\n", {SseEvent::data("a\rdata: b")}},
      {"data: 1\n\ndata: 2\n\n", {SseEvent::data("1"), SseEvent::data("2")}},
  };
  for (const auto& c : cases) {
    SseParser parser;
    auto events = parser.feed(c.input);
    ASSERT_TRUE(events.has_value()) << c.input;
    EXPECT_EQ(*events, c.events) << c.input;
    EXPECT_FALSE(parser.unfinished()) << c.input;
  }
}

TEST(SseParser, UnfinishedStates) {
  for (const char* input : {"data: x", "data: x\n", ": c\n"}) {
    SseParser parser;
    ASSERT_TRUE(parser.feed(input).has_value());
    EXPECT_TRUE(parser.unfinished()) << input;
  }
}

TEST(SseParser, FrameLimitIsCheckedAfterTheWholeChunk) {
  {
    SseParser parser;
    EXPECT_TRUE(parser.feed(std::string(1048576, 'x')).has_value());
  }
  {
    SseParser parser;
    auto overflow = parser.feed(std::string(1048577, 'x'));
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error().buffered, 1048577u);
  }
  const std::string line = "data: " + std::string(600000, 'x') + "\n";
  {
    SseParser parser;
    auto overflow = parser.feed("data: early\n\n" + line + line);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error().buffered, 1200064u);
  }
  {
    SseParser parser;
    auto events = parser.feed(line + line + "\n");
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].text.size(), 1200001u);
  }
}

TEST(SseParser, NextTakesOneEventAtATimeAndKeepsTheUnfinishedEnd) {
  SseParser parser;
  const std::string chunk = "data: 1\n\n: c\n\ndata: 2\ndata: 3\n\ndata: cut";
  std::size_t pos = 0;
  std::vector<SseEvent> taken;
  while (true) {
    auto event = parser.next(chunk, pos);
    ASSERT_TRUE(event.has_value());
    if (!*event) break;
    taken.push_back(std::move(**event));
    if (taken.size() == 1) {
      EXPECT_EQ(pos, 9u);
    }
  }
  EXPECT_EQ(taken, (std::vector<SseEvent>{SseEvent::data("1"), SseEvent::comment(" c"),
                                          SseEvent::data("2\n3")}));
  EXPECT_EQ(pos, chunk.size());
  EXPECT_TRUE(parser.unfinished());
  auto rest = parser.feed("\n\n");
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, (std::vector<SseEvent>{SseEvent::data("cut")}));

  // Events before an overlong end are taken; the limit is checked when the chunk runs out.
  SseParser limited;
  const std::string overlong = "data: a\n\ndata: " + std::string(1048577, 'x');
  pos = 0;
  auto first = limited.next(overlong, pos);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, SseEvent::data("a"));
  EXPECT_FALSE(limited.next(overlong, pos).has_value());
}

TEST(WireLines, OneLinePerPieceAndAClosingBlankLine) {
  EXPECT_EQ(wire_lines(":", ""), ":\n\n");
  EXPECT_EQ(wire_lines("data: ", "x\ny"), "data: x\ndata: y\n\n");
  EXPECT_EQ(wire_lines("data: ", "a"), "data: a\n\n");
  EXPECT_EQ(wire_lines("data: ", "a\n"), "data: a\ndata: \n\n");
}

}  // namespace
}  // namespace plovrek::models::sse
