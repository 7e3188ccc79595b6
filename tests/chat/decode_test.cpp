/*
 * Checks how a chat request body is decoded along two routes: parsed into a JSON value and then
 * read by from_value, or read by from_text straight from the bytes. Both fill the same record but
 * differ in what they refuse and how they word it. The value route sees sorted keys with repeats
 * already merged and reports no position, while the text route meets members in written order and
 * adds the place in the text. The last test ties the routes together by requiring equal records
 * from valid bodies.
 */
#include <gtest/gtest.h>

#include <string>

#include "chat/request.hpp"
#include "utils/json/parse.hpp"

namespace plovrek::chat {
namespace {

// Takes the value route. The EXPECT keeps a syntax error from passing as a decode error: if a body
// stopped parsing, the parser's text would come back as the error, but the test would already be
// marked failed with the body printed.
std::expected<ChatCompletionRequest, std::string> from_body_value(const std::string& body) {
  auto value = utils::json::parse(body);
  EXPECT_TRUE(value.has_value()) << body;
  if (!value) return std::unexpected(value.error());
  return ChatCompletionRequest::from_value(std::move(*value));
}

// The fragment is pasted between the brackets unchecked, so it may be a non-object such as 5, or
// two messages joined by a comma, as in MessageShapes.
std::string with_message(const std::string& message) {
  return R"({"model":"m","messages":[)" + message + "]}";
}

std::string with_tool_call(const std::string& call) {
  return with_message(R"({"role":"assistant","tool_calls":[)" + call + "]}");
}

// The texts are compared whole, so this table pins wording, backquotes and number formatting. No
// position follows, because a parsed value no longer knows where it stood in the text.
TEST(RequestFromValue, ErrorTexts) {
  // The number cases split by how the JSON number was stored. 4294967296 is one above the largest
  // u32 and -1 lies below zero, so both are integers with a bad value; 100.0 and 1e2 are floating
  // point and so have the wrong type, even though they are whole. Since 1e2 is reported from its
  // stored double, it shows up as `100.0`.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"model":5,"messages":[]})", "invalid type: integer `5`, expected a string"},
      {R"({"model":null,"messages":[]})", "invalid type: null, expected a string"},
      {R"({"model":"m","messages":{}})", "invalid type: map, expected a sequence"},
      {R"({"model":"m","messages":null})", "invalid type: null, expected a sequence"},
      {R"({"model":"m","messages":[],"max_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"model":"m","messages":[],"max_tokens":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"model":"m","messages":[],"max_tokens":100.0})",
       "invalid type: floating point `100.0`, expected u32"},
      {R"({"model":"m","messages":[],"max_completion_tokens":1e2})",
       "invalid type: floating point `100.0`, expected u32"},
      {R"({"model":"m","messages":[],"max_tokens":"100"})",
       "invalid type: string \"100\", expected u32"},
      {R"({"model":"m","messages":[],"stream":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"model":"m","messages":[],"temperature":"hot"})",
       "invalid type: string \"hot\", expected f64"},
      {R"({"model":"m","messages":[],"top_p":[]})", "invalid type: sequence, expected f64"},
      {R"({})", "missing field `model`"},
      {R"({"model":"m"})", "missing field `messages`"},
      {R"({"Model":"m","messages":[]})", "missing field `model`"},
      // A bad value is reported before a missing field.
      {R"({"max_tokens":-1})", "invalid value: integer `-1`, expected u32"},
      {R"([])", "invalid type: sequence, expected struct ChatCompletionRequest"},
      {R"("x")", "invalid type: string \"x\", expected struct ChatCompletionRequest"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct ChatCompletionRequest"},
      {with_message("5"), "invalid type: integer `5`, expected struct ChatMessage"},
      {with_message("[]"), "invalid type: sequence, expected struct ChatMessage"},
      {with_message("{}"), "missing field `role`"},
      {with_message(R"({"Role":"user"})"), "missing field `role`"},
      {with_message(R"({"role":"User"})"),
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`, "
       "`developer`"},
      {with_message(R"({"role":null})"), "invalid type: null, expected string or map"},
      {with_message(R"({"role":true})"), "invalid type: boolean `true`, expected string or map"},
      {with_message(R"({"role":{"user":null,"x":null}})"),
       "invalid value: map, expected map with a single key"},
      {with_message(R"({"role":{}})"), "invalid value: map, expected map with a single key"},
      {with_message(R"({"role":{"user":1}})"), "invalid type: integer `1`, expected unit"},
      {with_message(R"({"role":{"User":null}})"),
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`, "
       "`developer`"},
      {with_message(R"({"role":"user","tool_call_id":5})"),
       "invalid type: integer `5`, expected a string"},
      {with_message(R"({"role":"assistant","tool_calls":5})"),
       "invalid type: integer `5`, expected a sequence"},
      {with_tool_call(R"(["c1","function"])"),
       "invalid length 2, expected struct ToolCall with 3 elements"},
      {with_tool_call(R"(["c1","function",{"name":"f","arguments":"{}"},4])"),
       "invalid length 4, expected fewer elements in array"},
      {with_tool_call(R"({"id":"c1","function":{"name":"f","arguments":"{}"}})"),
       "missing field `type`"},
      {with_tool_call(R"({"id":"c1","type":"function","function":{}})"), "missing field `name`"},
      {with_tool_call(R"({"id":"c1","type":"function","function":{"name":"f"}})"),
       "missing field `arguments`"},
      {with_tool_call(R"({"id":"c1","type":"function","function":{"name":"f","arguments":{}}})"),
       "invalid type: map, expected a string"},
      {with_tool_call(R"({"id":"c1","type":"function","function":["f"]})"),
       "invalid length 1, expected struct ToolCallFunction with 2 elements"},
      {with_tool_call(R"(5)"), "invalid type: integer `5`, expected struct ToolCall"},
      {with_tool_call(R"({"id":"c1","type":"function","function":"f"})"),
       "invalid type: string \"f\", expected struct ToolCallFunction"},
  };
  for (const auto& c : cases) {
    auto decoded = from_body_value(c.body);
    // ASSERT leaves the test if a body decodes, because error() may only be called on a result
    // that holds no value.
    ASSERT_FALSE(decoded.has_value()) << c.body;
    EXPECT_EQ(decoded.error(), c.error) << c.body;
  }
}

// Content is either a string or a list of parts, with no tag that says which. When neither fits,
// the reason inside, such as a part without `type`, is dropped and one fixed text is reported, so
// callers can't tell these cases apart by the error.
TEST(RequestFromValue, EveryBadContentGivesTheUntaggedText) {
  const std::string untagged = "data did not match any variant of untagged enum MessageContent";
  for (const char* content :
       {"5", "true", "{}", "[5]", R"([{"text":"a"}])", R"([{"type":5}])", R"([[]])"}) {
    auto decoded =
        from_body_value(with_message(std::string(R"({"role":"user","content":)") + content + "}"));
    ASSERT_FALSE(decoded.has_value()) << content;
    EXPECT_EQ(decoded.error(), untagged) << content;
  }
  // Key order: content is visited before role on the value path.
  auto both_bad = from_body_value(with_message(R"({"content":5,"role":"User"})"));
  ASSERT_FALSE(both_bad.has_value());
  EXPECT_EQ(both_bad.error(), untagged);
  // Here the text has role first and this route reads in that order, so the role error wins over
  // the equally bad content. The check takes a prefix because a position follows the message.
  auto text_path = ChatCompletionRequest::from_text(with_message(R"({"role":"User","content":5})"));
  ASSERT_FALSE(text_path.has_value());
  EXPECT_TRUE(text_path.error().starts_with("unknown variant `User`")) << text_path.error();
}

// A named member that is null counts as absent, and an unnamed one goes to extra. Names are
// matched by exact case, which is why `Model` lands in extra while `model` fills the field.
TEST(RequestFromValue, DecodesFieldsAndKeepsUnknownMembers) {
  auto decoded = from_body_value(
      R"({"Model":"x","model":"m","messages":[],"max_tokens":4294967295,"temperature":1,)"
      R"("top_p":null,"stream":false,"max_completion_tokens":null,"n":2})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->model, "m");
  EXPECT_EQ(decoded->max_tokens, 4294967295u);
  EXPECT_EQ(decoded->temperature, 1.0);
  EXPECT_FALSE(decoded->top_p.has_value());
  EXPECT_FALSE(decoded->max_completion_tokens.has_value());
  EXPECT_EQ(decoded->stream, false);
  // Equality with exactly two members also proves that the null top_p and max_completion_tokens
  // weren't carried over into extra.
  EXPECT_EQ(decoded->extra, (nlohmann::json{{"Model", "x"}, {"n", 2}}));

  auto absent = from_body_value(R"({"model":"","messages":[],"stream":null})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->stream.has_value());
  // is_object matters because a null JSON value is empty too. Without unknown members, extra has
  // to be an object with nothing in it.
  EXPECT_TRUE(absent->extra.is_object() && absent->extra.empty());
}

TEST(RequestFromValue, MessageShapes) {
  auto decoded = from_body_value(with_message(
      R"({"role":{"user":null},"content":null,"tool_calls":[],"tool_call_id":null,"zeta":2,"alpha":1},)"
      R"({"role":"assistant","content":[{"type":"image_url","image_url":{"url":"u"}}],)"
      R"("tool_calls":[["c1","function",["f","{}"]],)"
      R"({"id":"c2","type":"custom","index":0,"function":{"name":"g","arguments":"{\"a\":1}","x":1}}]})"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  const auto& first = decoded->messages.at(0);
  EXPECT_EQ(first.role, MessageRole::User);
  EXPECT_FALSE(first.content.has_value());
  ASSERT_TRUE(first.tool_calls.has_value());
  // An empty list stays present, whereas a null such as content's becomes absent, so code that
  // reads tool_calls has to handle both.
  EXPECT_TRUE(first.tool_calls->empty());
  EXPECT_FALSE(first.tool_call_id.has_value());
  EXPECT_EQ(first.extra, (nlohmann::json{{"alpha", 1}, {"zeta", 2}}));
  const auto& second = decoded->messages.at(1);
  ASSERT_TRUE(second.tool_calls.has_value());
  EXPECT_EQ((*second.tool_calls)[0], (ToolCall{"c1", "function", {"f", "{}"}}));
  // The record equals one built from the known fields alone, so `index` and the inner `x` were
  // dropped. Requests, messages and content parts keep unknown members in extra; tool calls do
  // not.
  EXPECT_EQ((*second.tool_calls)[1], (ToolCall{"c2", "custom", {"g", "{\"a\":1}"}}));
  const auto& parts = std::get<std::vector<ContentPart>>(second.content->value);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].type, "image_url");
  EXPECT_EQ(parts[0].extra, (nlohmann::json{{"image_url", {{"url", "u"}}}}));
}

// A repeat can be noticed while reading text, but a parsed value has already merged it. Each body
// is therefore run both ways: refused by from_text, accepted after a parse. The table puts the
// repeat in the request, a message, a tool call and its function.
TEST(RequestFromText, RepeatedNamedMembersAreRefused) {
  const struct {
    std::string body;
    std::string field;
  } cases[] = {
      {R"({"model":"a","model":"b","messages":[]})", "model"},
      {with_message(R"({"role":"user","role":"system"})"), "role"},
      {with_message(R"({"role":"user","content":null,"content":"x"})"), "content"},
      {with_tool_call(R"({"id":"a","id":"b","type":"function","function":["f","{}"]})"), "id"},
      {with_tool_call(
           R"({"id":"a","type":"function","function":{"name":"f","name":"g","arguments":""}})"),
       "name"},
  };
  for (const auto& c : cases) {
    auto decoded = ChatCompletionRequest::from_text(c.body);
    ASSERT_FALSE(decoded.has_value()) << c.body;
    EXPECT_TRUE(decoded.error().starts_with("duplicate field `" + c.field + "` at line 1 column "))
        << decoded.error();
    // Parsed first, the last of the two values wins.
    EXPECT_TRUE(from_body_value(c.body).has_value()) << c.body;
  }
  auto parsed = from_body_value(R"({"model":"a","model":"b","messages":[]})");
  EXPECT_EQ(parsed->model, "b");
  // Repeated unknown keys are no error; the later value stays.
  auto repeated_extra =
      ChatCompletionRequest::from_text(R"({"n":1,"model":"m","messages":[],"n":2})");
  ASSERT_TRUE(repeated_extra.has_value());
  EXPECT_EQ(repeated_extra->extra["n"], 2);
  // Inside a content part a repeated `type` only makes the content not match.
  auto repeated_type = ChatCompletionRequest::from_text(
      with_message(R"({"role":"user","content":[{"type":"text","type":"x"}]})"));
  ASSERT_FALSE(repeated_type.has_value());
  EXPECT_TRUE(repeated_type.error().starts_with(
      "data did not match any variant of untagged enum MessageContent at line 1"));
}

TEST(RequestFromText, PositionsTrailingCharactersAndDepth) {
  auto trailing = ChatCompletionRequest::from_text(R"({"model":"m","messages":[]} x)");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().starts_with("trailing characters at line 1 column "));
  EXPECT_TRUE(
      ChatCompletionRequest::from_text("{\"model\":\"m\",\"messages\":[]} \n\t ").has_value());
  // Text after the request is refused even if it is valid JSON by itself; white space is the
  // exception, as checked above.
  auto second_object = ChatCompletionRequest::from_text(R"({"model":"m","messages":[]}{})");
  ASSERT_FALSE(second_object.has_value());
  EXPECT_TRUE(second_object.error().starts_with("trailing characters"));

  // The request object is level 1; 126 more levels inside an extra member decode.
  const auto nested = [](std::size_t levels) {
    return R"({"model":"m","messages":[],"x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  auto deepest = ChatCompletionRequest::from_text(nested(126));
  ASSERT_TRUE(deepest.has_value()) << deepest.error();
  // With the request object this makes 128 levels, one more than the 127 that decode.
  auto too_deep = ChatCompletionRequest::from_text(nested(127));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_TRUE(too_deep.error().starts_with("recursion limit exceeded at line 1 column "))
      << too_deep.error();
  // What parses into a value also decodes from its own text.
  EXPECT_TRUE(utils::json::parse(nested(126)).has_value());
  // The parser stops at the same depth as the decoder, so the route taken doesn't change which
  // nested bodies get through. If one limit moves, the other has to move with it.
  EXPECT_FALSE(utils::json::parse(nested(127)).has_value());

  auto line3 = ChatCompletionRequest::from_text("{\n\"model\":\"m\",\n\"messages\":5}");
  ASSERT_FALSE(line3.has_value());
  EXPECT_TRUE(line3.error().starts_with("invalid type: integer `5`, expected a sequence at line 3"))
      << line3.error();
}

// The text route accepts the same one-key map for a role, but words other shapes in its own way:
// for null it says `expected value`, where the value route says `invalid type: null, expected
// string or map`.
TEST(RequestFromText, RoleShapesTheReaderDoesNotExpect) {
  EXPECT_EQ(
      ChatCompletionRequest::from_text(with_message(R"({"role":{"user":null}})"))->messages[0].role,
      MessageRole::User);
  for (const char* role : {R"({})", R"({"user":null,"x":null})", "null", "5"}) {
    auto decoded =
        ChatCompletionRequest::from_text(with_message(std::string(R"({"role":)") + role + "}"));
    ASSERT_FALSE(decoded.has_value()) << role;
    EXPECT_TRUE(decoded.error().starts_with("expected value at line 1")) << decoded.error();
  }
  auto unit = ChatCompletionRequest::from_text(with_message(R"({"role":{"user":1}})"));
  ASSERT_FALSE(unit.has_value());
  EXPECT_TRUE(unit.error().starts_with("invalid type: integer `1`, expected unit at line 1"));
}

// A body added here must be valid on both routes, which rules out repeated named members, since
// from_text refuses those.
TEST(RequestFromText, TextAndValuePathsAgreeOnValidBodies) {
  const char* bodies[] = {
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.5,"max_tokens":0})",
      R"({"tools":[],"model":"m","messages":[],"user":"u","n":2,"stream":true})",
      R"({"model":"m","messages":[{"role":"tool","tool_call_id":"c","content":[{"type":"text","text":"a"}]}]})",
      R"({"model":"m","messages":[],"top_p":-0,"temperature":18446744073709551615})",
      // What the chat route decodes straight from the text: escapes, unicode, nested members
      // named like top-level ones, repeated unknown keys, white space and a byte order mark.
      "\xEF\xBB\xBF { \"model\" : \"m\\u00e9\\\"\" ,\n\"messages\":[{\"role\":\"user\",\"content\":"
      "\"caf\xC3\xA9 \\ud83d\\ude00\\n\",\"name\":\"n\"}] } ",
      R"({"n":1,"model":"m","messages":[{"role":"user","content":"x"}],"n":{"b":[1,2],"a":null}})",
      R"({"metadata":{"model":"inner","messages":[]},"model":"m","messages":[{"role":"assistant",)"
      R"("content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f",)"
      R"("arguments":"{\"model\":1}"}}]}],"max_completion_tokens":5,"stream":false})",
  };
  for (const char* body : bodies) {
    auto text = ChatCompletionRequest::from_text(body);
    auto value = from_body_value(body);
    ASSERT_TRUE(text.has_value()) << text.error();
    ASSERT_TRUE(value.has_value()) << value.error();
    // The records are compared with each other and no expected value is spelled out, so a change
    // that shifts both routes alike would pass here and has to be caught by the tests above.
    EXPECT_EQ(*text, *value) << body;
  }
}

}  // namespace
}  // namespace plovrek::chat
