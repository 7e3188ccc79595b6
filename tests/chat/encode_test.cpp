/*
 * Checks what chat records look like once written as JSON. A request, a tool call and an error
 * each have a text form, with named members in a fixed order, and a value form, whose members come
 * out sorted by key; responses are checked through the value form. A further writer appends a
 * request's sorted form straight to a buffer and has to match the value form byte for byte.
 * Requests are usually decoded from a body and then changed by hand where JSON can't express the
 * state, such as NaN or a non-object extra.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "chat/error_response.hpp"
#include "chat/key_order_write.hpp"
#include "chat/request.hpp"
#include "chat/response.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/write.hpp"

namespace plovrek::chat {
namespace {

// Builds a request through the value route. Bodies passed here must be valid: the checks are
// non-fatal, and both results are dereferenced afterwards.
ChatCompletionRequest decoded(const std::string& body) {
  auto value = utils::json::parse(body);
  EXPECT_TRUE(value.has_value()) << body;
  auto request = ChatCompletionRequest::from_value(std::move(*value));
  EXPECT_TRUE(request.has_value()) << request.error();
  return *request;
}

std::string text_of(const ChatCompletionRequest& request) {
  auto text = request.to_text();
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

std::string value_text_of(const ChatCompletionRequest& request) {
  auto value = request.to_value();
  EXPECT_TRUE(value.has_value()) << value.error();
  return utils::json::to_text(*value);
}

TEST(RequestEncoding, TextListsNamedMembersThenExtraInKeyOrder) {
  EXPECT_EQ(text_of(decoded(R"({"model":"m","messages":[]})")), R"({"model":"m","messages":[]})");
  EXPECT_EQ(text_of(decoded(R"({"tools":[],"model":"m","messages":[],"user":"u","n":2})")),
            R"({"model":"m","messages":[],"n":2,"tools":[],"user":"u"})");
  // The null max_tokens became absent on decoding and so isn't written. temperature is stored as a
  // double, which is why the integer 1 comes back as 1.0.
  EXPECT_EQ(text_of(decoded(R"({"model":"m","messages":[],"temperature":1,"stream":false,)"
                            R"("max_tokens":null})")),
            R"({"model":"m","messages":[],"temperature":1.0,"stream":false})");
  EXPECT_EQ(text_of(decoded(
                R"({"model":"m","messages":[{"zeta":2,"content":"hi","alpha":1,"role":"user"}]})")),
            R"({"model":"m","messages":[{"role":"user","content":"hi","alpha":1,"zeta":2}]})");
  // Re-encoding doesn't copy the input: null content disappears, `index` is dropped because a tool
  // call keeps no unknown members, and the call's members return to the order id, type, function,
  // whatever order they came in.
  EXPECT_EQ(
      text_of(decoded(R"({"model":"m","messages":[{"role":"assistant","content":null,)"
                      R"("tool_calls":[{"index":0,"function":{"arguments":"{}","name":"f"},)"
                      R"("type":"function","id":"c1"}],"tool_call_id":"t"}]})")),
      R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"f","arguments":"{}"}}],"tool_call_id":"t"}]})");
  EXPECT_EQ(text_of(decoded(R"({"model":"m","messages":[{"role":"user","content":[]},)"
                            R"({"role":"user","content":[{"url":"u","type":"image_url"}]}]})")),
            R"({"model":"m","messages":[{"role":"user","content":[]},)"
            R"({"role":"user","content":[{"type":"image_url","url":"u"}]}]})");
}

TEST(RequestEncoding, ValueListsAllMembersInKeyOrder) {
  ChatCompletionRequest request = decoded(R"({"model":"m","messages":[],"tools":[]})");
  request.temperature = 0.7;
  request.stream = true;
  auto value = request.to_value();
  ASSERT_TRUE(value.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, member] : value->items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"messages", "model", "stream", "temperature", "tools"}));
  EXPECT_EQ(
      value_text_of(decoded(
          R"({"model":"m","messages":[{"role":"user","content":"x","tool_call_id":"i","b":1}]})")),
      R"({"messages":[{"b":1,"content":"x","role":"user","tool_call_id":"i"}],"model":"m"})");
  // A value encoding decodes back to the same record.
  auto again = ChatCompletionRequest::from_value(*value);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, request);
}

// JSON has no notation for NaN or infinity. A set field holding one is written as null rather than
// left out, and since null decodes as absent, such a request doesn't come back equal.
TEST(RequestEncoding, NonFiniteFloatsAreNullInBothEncoders) {
  ChatCompletionRequest request = decoded(R"({"model":"m","messages":[]})");
  request.temperature = std::numeric_limits<double>::quiet_NaN();
  request.top_p = std::numeric_limits<double>::infinity();
  EXPECT_EQ(text_of(request), R"({"model":"m","messages":[],"temperature":null,"top_p":null})");
  EXPECT_EQ(value_text_of(request),
            R"({"messages":[],"model":"m","temperature":null,"top_p":null})");
}

// The members of extra are merged into the surrounding object, which works for an object, or for
// null, taken as no members. The other kinds make both encoders return the same error, naming the
// kind found.
TEST(RequestEncoding, ExtraThatIsNotAnObjectFailsToEncode) {
  const struct {
    nlohmann::json extra;
    const char* got;
  } cases[] = {{true, "a boolean"}, {5, "an integer"}, {-5, "an integer"},
               {1.5, "a float"},    {"s", "a string"}, {nlohmann::json::array(), "a sequence"}};
  for (const auto& c : cases) {
    ChatCompletionRequest request = decoded(R"({"model":"m","messages":[]})");
    request.extra = c.extra;
    const std::string error = std::string("can only flatten structs and maps (got ") + c.got + ")";
    EXPECT_EQ(request.to_text().error(), error);
    EXPECT_EQ(request.to_value().error(), error);
  }
  ChatCompletionRequest null_extra = decoded(R"({"model":"m","messages":[]})");
  null_extra.extra = nullptr;
  EXPECT_EQ(text_of(null_extra), R"({"model":"m","messages":[]})");
}

// The road writes the upstream body straight from the request: the bytes of its value's text,
// with each top-level member's span, and no text where building the value fails.
TEST(RequestEncoding, KeyOrderWriteIsTheValuesText) {
  std::vector<ChatCompletionRequest> requests = {
      decoded(R"({"model":"m","messages":[]})"),
      decoded(R"({"tools":[{"type":"function"}],"model":"m","messages":[],"user":"u","n":2,)"
              R"("max_completion_tokens":7,"max_tokens":9,"stream":true,"top_p":0.5,)"
              R"("temperature":1,"provider":{"order":["p"]},"a":null,"zz":[1.5,"é"]})"),
      decoded(R"({"model":"m","messages":[{"zeta":2,"content":"hi \"q\"\n","alpha":1,)"
              R"("role":"user"},{"role":"assistant","content":null,"tool_calls":[{"index":0,)"
              R"("function":{"arguments":"{}","name":"f"},"type":"function","id":"c1"}],)"
              R"("tool_call_id":"t"},{"role":"user","content":[{"url":"u","type":"image_url"},)"
              R"({"type":"text","text":"x"}]},{"role":"tool","content":[]}]})"),
  };
  // Members of `extra` named like the typed ones take their place, as in the value.
  ChatCompletionRequest shadowed = decoded(R"({"model":"m","messages":[{"role":"user"}]})");
  // The name clash is set up at three levels: request, message and content part. temperature is
  // infinite as well, so a writer that overlooked the clash would show a null instead of the text
  // from extra.
  shadowed.extra["model"] = "from extra";
  shadowed.extra["temperature"] = "warm";
  shadowed.temperature = std::numeric_limits<double>::infinity();
  shadowed.messages[0].extra["role"] = 5;
  shadowed.messages[0].content = MessageContent::parts({{"text", {{"type", "kept"}}}});
  requests.push_back(shadowed);
  ChatCompletionRequest null_extras = decoded(R"({"model":"m","messages":[{"role":"user"}]})");
  null_extras.extra = nullptr;
  null_extras.messages[0].extra = nullptr;
  null_extras.top_p = std::nan("");
  requests.push_back(null_extras);

  for (const auto& request : requests) {
    const std::string expected = value_text_of(request);
    // The buffer starts non-empty because the writer has to append, and the spans count from the
    // start of the buffer, not of the JSON. For the first request out becomes
    // `prefix{"messages":[],"model":"m"}`, so the first span has begin 7, value 18 and end 20.
    std::string out = "prefix";
    std::vector<utils::json::MemberSpan> members;
    ASSERT_TRUE(write_in_key_order(request, out, &members)) << expected;
    EXPECT_EQ(out.substr(6), expected);
    const nlohmann::json value = *request.to_value();
    // One span is expected per top-level member, in key order, which lets the loop step through
    // spans and value together.
    ASSERT_EQ(members.size(), value.size()) << expected;
    auto member = value.begin();
    for (const auto& span : members) {
      EXPECT_EQ(span.key, member.key());
      EXPECT_EQ(out.substr(span.value, span.end - span.value), utils::json::to_text(*member));
      // begin is at the key's opening quote, value at the first byte after the colon, and end one
      // past the value; the separating comma belongs to no span. In the example above the comma is
      // at 20 and the model member begins at 21.
      EXPECT_EQ(out.substr(span.begin, span.value - span.begin), "\"" + span.key + "\":");
      ++member;
    }
  }

  // The bad extra sits in a message, below the top level. On failure the buffer must still read
  // `kept`, so a caller can take false to mean that nothing was added.
  ChatCompletionRequest broken = decoded(R"({"model":"m","messages":[{"role":"user"}]})");
  broken.messages[0].extra = nlohmann::json::array();
  std::string out = "kept";
  EXPECT_FALSE(write_in_key_order(broken, out));
  EXPECT_EQ(out, "kept");
  EXPECT_FALSE(broken.to_value().has_value());
}

// The changes are made deep inside extra and inside the content variant, since shared storage
// would show there and not in the plain top-level fields.
TEST(RequestEncoding, CopiesAreDeep) {
  ChatCompletionRequest original = decoded(
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"}],"x":{"y":1}}]})");
  ChatCompletionRequest copy = original;
  copy.messages[0].extra["x"]["y"] = 2;
  std::get<std::vector<ContentPart>>(copy.messages[0].content->value)[0].extra["text"] = "b";
  EXPECT_EQ(original.messages[0].extra["x"]["y"], 1);
  EXPECT_EQ(original.messages[0].content->extract_text(), "a");
}

TEST(ExtractText, JoinsTextPartsAndKnowsAbsence) {
  const auto content_of = [](const std::string& content) {
    auto message = ChatMessage::from_text(R"({"role":"user","content":)" + content + "}");
    EXPECT_TRUE(message.has_value()) << message.error();
    return *message->content;
  };
  EXPECT_EQ(
      content_of(R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},)"
                 R"({"type":"text","text":"b"}])")
          .extract_text(),
      "a\nb");
  EXPECT_EQ(content_of("[]").extract_text(), std::nullopt);
  // The three parts are skipped for different reasons: the type is matched by exact case, the
  // second has no text, and the third's text isn't a string. With nothing left to join the result
  // is absent, not empty.
  EXPECT_EQ(content_of(R"([{"type":"Text","text":"a"},{"type":"text"},{"type":"text","text":5}])")
                .extract_text(),
            std::nullopt);
  EXPECT_EQ(content_of(R"("")").extract_text(), std::optional<std::string>(""));
  // The token estimates take the text's size without making it: the same size, or none.
  for (const char* content :
       {R"("hello")", R"("")", "[]", R"([{"type":"text","text":""}])",
        R"([{"type":"text","text":"a"},{"type":"image_url"},{"type":"text","text":"bcd"}])",
        R"([{"type":"Text","text":"a"},{"type":"text","text":5}])"}) {
    // The size includes the newlines that join parts: `a` and `bcd` make 1 + 1 + 3 = 5 bytes, and
    // the image between them adds nothing.
    const MessageContent parsed = content_of(content);
    const auto text = parsed.extract_text();
    EXPECT_EQ(parsed.text_size(), text ? std::optional<std::size_t>(text->size()) : std::nullopt)
        << content;
  }
}

TEST(ToolCallEncoding, TextAndValueForms) {
  auto call = ToolCall::from_text(
      R"({"index":3,"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}})");
  ASSERT_TRUE(call.has_value());
  std::string text;
  call->write_to(text);
  EXPECT_EQ(text, R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}})");
  EXPECT_EQ(utils::json::to_text(call->to_value()),
            R"({"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"})");
  // There are four elements instead of three. The text route calls the extra one trailing
  // characters, where the value route reports `invalid length 4`.
  auto four = ToolCall::from_text(R"(["c1","function",["f","{}"],4])");
  ASSERT_FALSE(four.has_value());
  EXPECT_TRUE(four.error().starts_with("trailing characters at line 1")) << four.error();
}

// Leaves `chat.completion`, the assistant role, index 0 and the finish reason `stop` to the
// records' defaults, so the first expected text below pins those defaults too.
ChatCompletionResponse sample_response() {
  ChatCompletionResponse response;
  response.id = "x";
  response.created = 1700000000;
  response.model = "m";
  ChatChoice choice;
  choice.message.content = MessageContent::text("hi");
  response.choices.push_back(choice);
  response.usage = {1, 2, 3};
  return response;
}

TEST(ResponseEncoding, WrittenThroughAValueInKeyOrder) {
  ChatCompletionResponse response = sample_response();
  EXPECT_EQ(
      utils::json::to_text(*response.to_value()),
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"hi","role":"assistant"}}],)"
      R"("created":1700000000,"id":"x","model":"m","object":"chat.completion",)"
      R"("usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3}})");

  response.service_tier = "default";
  // A logprobs set to null is written as null, while the unset one above was left out. The two
  // states must stay distinct.
  response.choices[0].logprobs = nullptr;
  response.choices[0].finish_reason = FinishReason::ToolCalls;
  // Unset content is omitted, not written as null, and an empty tool list stays as `[]`; resetting
  // that as well, further down, leaves a message with just its role.
  response.choices[0].message.content.reset();
  response.choices[0].message.tool_calls = std::vector<ToolCall>{};
  EXPECT_EQ(utils::json::to_text(*response.to_value()),
            R"({"choices":[{"finish_reason":"tool_calls","index":0,"logprobs":null,)"
            R"("message":{"role":"assistant","tool_calls":[]}}],"created":1700000000,"id":"x",)"
            R"("model":"m","object":"chat.completion","service_tier":"default",)"
            R"("usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3}})");

  response.choices[0].message.tool_calls.reset();
  EXPECT_EQ(utils::json::to_text((*response.to_value())["choices"][0]["message"]),
            R"({"role":"assistant"})");
}

TEST(ResponseEncoding, FinishReasonNames) {
  // The position in this list has to equal the enum's numeric value, as the loop casts 0 to 4 to
  // FinishReason. Reordering or extending the enum means changing the list and the bound too.
  const char* names[] = {"stop", "length", "content_filter", "function_call", "tool_calls"};
  for (int i = 0; i < 5; ++i) {
    std::string out;
    write_finish_reason(static_cast<FinishReason>(i), out);
    EXPECT_EQ(out, std::string("\"") + names[i] + "\"");
    EXPECT_EQ(finish_reason_to_value(static_cast<FinishReason>(i)), names[i]);
  }
}

TEST(ErrorEnvelope, ValueAndTextForms) {
  auto internal = ErrorResponse::internal_error("x");
  EXPECT_EQ(utils::json::to_text(*internal.to_value()),
            R"({"error":{"code":"internal_error","message":"x","type":"internal_error"}})");
  EXPECT_EQ(internal.to_text(),
            R"({"error":{"message":"x","type":"internal_error","code":"internal_error"}})");
  // This kind of error carries no code, and the member is left out rather than written as null.
  EXPECT_EQ(
      utils::json::to_text(
          *ErrorResponse::invalid_request("Missing required field: model").to_value()),
      R"({"error":{"message":"Missing required field: model","type":"invalid_request_error"}})");
  EXPECT_EQ(ErrorResponse::insufficient_quota("q").to_text(),
            R"({"error":{"message":"q","type":"insufficient_quota","code":"insufficient_quota"}})");
  EXPECT_EQ(
      utils::json::to_text(*ErrorResponse::context_length_exceeded("c").to_value()),
      R"({"error":{"code":"context_length_exceeded","message":"c","type":"invalid_request_error"}})");
  EXPECT_EQ(
      ErrorResponse::internal_error("a \"q\" \\ b\nc").to_text(),
      R"({"error":{"message":"a \"q\" \\ b\nc","type":"internal_error","code":"internal_error"}})");
  // Ties the two constants together: the fixed body has to equal what encoding the fallback
  // message as an internal error gives, in the sorted value form. Changing one constant means
  // changing the other.
  EXPECT_EQ(utils::json::to_text(
                *ErrorResponse::internal_error(std::string(kFallbackErrorMessage)).to_value()),
            kFallbackErrorBody);
}

}  // namespace
}  // namespace plovrek::chat
