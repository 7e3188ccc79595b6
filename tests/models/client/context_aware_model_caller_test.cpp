/*
 * Covers the two points where a request is fitted to a model's context window: before the first
 * send, by estimate, and once more after the upstream rejects it for length. Requests are built
 * from messages of a known token estimate, each filled with one letter, so a short string like
 * "sbc" tells which messages reached the inner caller. The inner caller and the caller under test
 * share a fake clock, and scripted delays thereby decide how much of the time budget is spent.
 * Tests adjust the defaults or the inner caller first and then build a caller from them.
 */
#include "models/client/context_aware_model_caller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "chat/request.hpp"
#include "metrics/collectors.hpp"
#include "tests/models/client/scripted_model_caller.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::models::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using chat::ChatCompletionRequest;
using models::UpstreamCallError;
using testing::body_of;
using testing::counter_value;
using testing::FakeClock;
using testing::ScriptedModelCaller;
using testing::text_of;
using Answer = std::expected<std::string, UpstreamCallError>;
using Strategy = config::schema::ContextOverflowStrategy;

// A body as the value it parses to is written.
std::string written(const std::string& text) { return body_of(text).to_text(); }

// Runs a coroutine to its end on an io_context of its own. The optional spares T a default
// constructor, and the final dereference relies on the task having finished when run() returns.
template <class T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      asio::detached);
  io.run();
  return std::move(*out);
}

// A message whose estimate is `tokens` (at least 5): its content is a run of the tag's first
// letter.
std::string message(std::string_view role, std::uint64_t tokens, char fill) {
  // The estimate is four tokens for the message plus one for every four characters: 100 tokens
  // take (100 - 4) * 4 = 384 characters. Four tokens would leave the content empty, which `fills`
  // cannot read, and fewer would wrap the unsigned subtraction.
  return "{\"role\":\"" + std::string(role) + "\",\"content\":\"" +
         std::string((tokens - 4) * 4, fill) + "\"}";
}

// `extra` goes in behind the message list as it stands, so it needs its own leading comma. The
// estimates in the tests add 2 tokens for the request on top of its messages.
std::string request(const std::vector<std::string>& messages, std::string_view extra = "") {
  std::string body = R"({"model":"m","messages":[)";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) body += ",";
    body += messages[i];
  }
  body += "]";
  body += extra;
  body += "}";
  return body;
}

// The first letter of each message's content, in order.
std::string fills(const std::string& body) {
  auto decoded = ChatCompletionRequest::from_text(body);
  // An EXPECT because ASSERT needs a function returning void; the empty string returned below then
  // fails the caller's comparison as well.
  EXPECT_TRUE(decoded.has_value()) << body;
  std::string out;
  if (!decoded) return out;
  // Taking the first character needs content that is present and not empty, which `message`
  // provides.
  for (const auto& m : decoded->messages) out.push_back(m.content->extract_text()->front());
  return out;
}

// Read before and after a call and compared by difference, so counts from other tests on the same
// labels do no harm.
double retries(std::string_view model, std::string_view outcome) {
  return counter_value(metrics::collectors::CONTEXT_LENGTH_RETRIES_TOTAL(), {model, outcome});
}

// Hands back a copy of the first match, so the event stays usable after the list it came from is
// gone.
std::optional<utils::log::Event> find_event(const std::vector<utils::log::Event>& events,
                                            std::string_view message) {
  for (const auto& event : events) {
    if (event.message == message) return event;
  }
  return std::nullopt;
}

std::string field(const utils::log::Event& event, std::string_view name) {
  for (const auto& [key, value] : event.fields) {
    if (key == name) return value;
  }
  return "<absent>";
}

class ContextAwareModelCallerTest : public ::testing::Test {
 protected:
  ContextAwareModelCallerTest() {
    // With this ratio a window of 8000 leaves 8000 * 0.9 = 7200 tokens, the figure the sizes in
    // these tests are built around.
    defaults_.context_headroom_ratio = 0.1;
    defaults_.context_overflow = Strategy::TruncateMiddle;
  }

  // Takes the members as they are at this moment, so a test has to change `defaults_` or `inner_`
  // before calling it. The clock function holds `this`, so the caller must not outlive the
  // fixture.
  ContextAwareModelCaller caller() {
    return ContextAwareModelCaller(inner_, windows_, defaults_, [this] { return clock_.now; });
  }

  // Stands before the inner caller, which is built with its address.
  FakeClock clock_;
  std::shared_ptr<ScriptedModelCaller> inner_ = std::make_shared<ScriptedModelCaller>(&clock_);
  // Has a window for "m" alone; any other model name stands for a model whose window is not known.
  std::shared_ptr<const ContextWindows> windows_ =
      std::make_shared<const ContextWindows>(ContextWindows{{"m", 8000}});
  config::schema::ConfigDefaults defaults_;
};

// Window 8000 at headroom 0.1 is 7200 tokens; 1000 are reserved for the answer.
constexpr std::string_view kReserve1000 = R"(,"max_completion_tokens":1000)";

TEST_F(ContextAwareModelCallerTest, TruncatesToTheWindowLessExtraAndReservedTokens) {
  // 100 + 100 + 3000 + 3098 + 2 = 6300 message tokens: the strategy gets 7200 - 1000 = 6200,
  // which keeps exactly the newest 3000 + 3098 beside the 100 of the system message.
  const std::string body = request({message("system", 100, 's'), message("user", 100, 'a'),
                                    message("assistant", 3000, 'b'), message("user", 3098, 'c')},
                                   kReserve1000);
  plovrek::testing::LogCapture logs;
  auto result = run_sync(caller().call_model("m", body_of(body)));
  ASSERT_TRUE(result.has_value());
  auto calls = inner_->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The oldest message after the system one is dropped; the system message stays although it is
  // older still.
  EXPECT_EQ(fills(calls[0].body), "sbc");
  // The cut replaces the messages and must leave the other members of the request in place.
  EXPECT_NE(calls[0].body.find(R"("max_completion_tokens":1000)"), std::string::npos);
  const auto info = find_event(logs.events(), "Truncated messages for model context window");
  ASSERT_TRUE(info.has_value());
  // The logged estimate includes the reserve: 6300 for the messages and 1000 for the answer. It is
  // therefore measured against the full 7200, not against the 6200 the strategy gets.
  EXPECT_EQ(field(*info, "estimated_tokens"), "7300");
  EXPECT_EQ(field(*info, "effective_window"), "7200");
  EXPECT_EQ(field(*info, "original_messages"), "4");
  EXPECT_EQ(field(*info, "truncated_messages"), "3");
  // False because this cut came from the local estimate; forced cuts belong to the retry after a
  // rejection.
  EXPECT_EQ(field(*info, "forced"), "false");
}

TEST_F(ContextAwareModelCallerTest, StopAtLimitRefusesWithoutCallingUpstream) {
  defaults_.context_overflow = Strategy::StopAtLimit;
  // 100 + 6198 + 2 + 1000 = 7300, which is 100 over the effective window.
  const std::string body =
      request({message("system", 100, 's'), message("user", 6198, 'u')}, kReserve1000);
  auto result = run_sync(caller().call_model("m", body_of(body)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "context length exceeded: Request of ~7300 tokens exceeds model 'm' effective context "
            "window of 7200 tokens (8000 minus headroom) and overflow strategy is stop_at_limit");
  EXPECT_TRUE(inner_->calls().empty());
}

TEST_F(ContextAwareModelCallerTest, RefusesACutThatLeavesOnlyInstructions) {
  // 100 + 7000 + 2 + 1000 = 8102. The user message alone is larger than the 6200 left for
  // messages, so a cut would keep only the system message, and the request is refused instead of
  // sent without a question.
  const std::string body =
      request({message("system", 100, 's'), message("user", 7000, 'u')}, kReserve1000);
  auto result = run_sync(caller().call_model("m", body_of(body)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            UpstreamCallError::context_length_exceeded(
                "Request of ~8102 tokens exceeds model 'm' effective context window of 7200 tokens "
                "(8000 minus headroom) and overflow strategy is truncate_middle"));
  EXPECT_TRUE(inner_->calls().empty());
}

TEST_F(ContextAwareModelCallerTest, SendsTheBodyUnchangedWhenTheRequestFits) {
  // 6198 + 2 + 1000 = 7200, exactly the effective window.
  const std::string body = "{ \"messages\" : [" + message("user", 6198, 'u') +
                           "],\n \"model\":\"m\", \"max_completion_tokens\" : 1000 ,\"z\":1.50}";
  auto result = run_sync(caller().call_model("m", body_of(body)));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(inner_->calls().size(), 1u);
  // Compared with the rewritten text because body_of has already parsed the odd spacing away; the
  // point is that no message and no member was lost on the way.
  EXPECT_EQ(inner_->calls()[0].body, written(body));

  // Neither a model without a window nor a body that is no chat request is touched.
  const std::string odd = R"({"model":"m","messages":"not a list"})";
  // The results of these calls are dropped on purpose: what counts is the body that arrives at the
  // inner caller, checked at the end.
  run_sync(caller().call_model("m", body_of(odd)));
  run_sync(caller().call_model("unknown", body_of(body)));
  // Nesting deeper than the JSON reader takes: not decoded, so sent as it is though too large.
  const std::string deep = request({message("user", 9000, 'u')},
                                   ",\"x\":" + std::string(200, '[') + std::string(200, ']'));
  run_sync(caller().call_model("m", body_of(deep)));
  ASSERT_EQ(inner_->calls().size(), 4u);
  EXPECT_EQ(inner_->calls()[1].body, written(odd));
  EXPECT_EQ(inner_->calls()[2].body, written(body));
  // Compared with the raw text, unlike the two above, since a body that could not be parsed has no
  // rewritten form.
  EXPECT_EQ(inner_->calls()[3].body, deep);
}

// Fits locally (42 + 4096 of 7200); the forced fit asks for 80 % of 42 and keeps "sbc".
const std::string kConversation =
    request({message("system", 10, 's'), message("user", 10, 'a'), message("assistant", 10, 'b'),
             message("user", 10, 'c')});

TEST_F(ContextAwareModelCallerTest, ABodyFittedToTheCalledModelIsNotFittedAgain) {
  // Over the window of "m" (as in the truncation case above), but its builder fitted it already.
  const std::string body = request({message("system", 100, 's'), message("user", 100, 'a'),
                                    message("assistant", 3000, 'b'), message("user", 3098, 'c')},
                                   kReserve1000);
  // The mark names the model the body was fitted to, and the fit is skipped only when that is the
  // model being called.
  run_sync(caller().call_model("m", body_of(body).fitted_to("m")));
  // Fitted to another model's window: this one's is still applied.
  run_sync(caller().call_model("m", body_of(body).fitted_to("other")));
  // A rejection still brings the forced fit.
  inner_->then(std::unexpected(UpstreamCallError::context_length_exceeded("too long")));
  // The rejection was queued after the first two calls had run, so it meets this one.
  run_sync(caller().call_model("m", body_of(kConversation).fitted_to("m")));
  auto calls = inner_->calls();
  // Three requests make four sends: the marked one whole, the one fitted to "other" cut, and the
  // conversation first whole and then cut by the retry.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(fills(calls[0].body), "sabc");
  // The mark travels on to the inner caller with the body.
  EXPECT_EQ(calls[0].fitted_model, "m");
  EXPECT_EQ(fills(calls[1].body), "sbc");
  EXPECT_EQ(fills(calls[2].body), "sabc");
  EXPECT_EQ(fills(calls[3].body), "sbc");
}

TEST_F(ContextAwareModelCallerTest, RetriesOnlyWhileHalfTheTimeBudgetIsLeft) {
  // Half of this budget is 500 ms: a rejection after 400 ms still brings a retry, one after
  // exactly 500 ms does not.
  defaults_.request_timeout_ms = 1000;
  {
    inner_->then(std::unexpected(UpstreamCallError::context_length_exceeded("too long")), 400ms);
    inner_->then(std::string("recovered answer"));
    plovrek::testing::LogCapture logs;
    const double before = retries("m", "recovered");
    auto result = run_sync(caller().call_model("m", body_of(kConversation)));
    EXPECT_EQ(text_of(result), Answer("recovered answer"));
    auto calls = inner_->calls();
    ASSERT_EQ(calls.size(), 2u);
    // The first send is the whole conversation, since it fits by local estimate; only the
    // rejection brings the cut.
    EXPECT_EQ(calls[0].body, written(kConversation));
    EXPECT_EQ(fills(calls[1].body), "sbc");
    EXPECT_EQ(retries("m", "recovered"), before + 1);
    const auto warn = find_event(
        logs.events(),
        "Upstream rejected request for context length; retrying once with forced truncation");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(field(*warn, "model"), "m");
    EXPECT_EQ(field(*warn, "error"), "too long");
  }
  {
    // A new inner caller, so its calls count from zero; it is put into `inner_` because caller()
    // builds from there.
    auto inner = std::make_shared<ScriptedModelCaller>(&clock_);
    inner_ = inner;
    inner->then(std::unexpected(UpstreamCallError::context_length_exceeded("too long")), 500ms);
    plovrek::testing::LogCapture logs;
    const double before = retries("m", "skipped");
    auto result = run_sync(caller().call_model("m", body_of(kConversation)));
    // When the retry is skipped the caller gets the original rejection, not an error about the
    // time budget.
    EXPECT_EQ(text_of(result),
              std::unexpected(UpstreamCallError::context_length_exceeded("too long")));
    EXPECT_EQ(inner->calls().size(), 1u);
    EXPECT_EQ(retries("m", "skipped"), before + 1);
    const auto warn = find_event(
        logs.events(),
        "Skipping context-length retry: not enough time budget left for a second attempt");
    ASSERT_TRUE(warn.has_value());
    // The clock is the one used in the block above, which spent 400 ms on it; a reading of 500
    // shows that time is measured from the start of the call.
    EXPECT_EQ(field(*warn, "elapsed_ms"), "500");
    EXPECT_EQ(field(*warn, "budget_ms"), "1000");
  }
}

TEST(ContextAwareModelCallerPlanRetry, DefaultBudgetRetriesBeforeFifteenSeconds) {
  // Calls the planning step directly with an elapsed time of choice, so the limit can be tested to
  // the nanosecond: half of 30000 ms is 15 s, and 14999999999 ns is the last value that still
  // plans a retry.
  const ContextAwareModelCaller::RetryContext context{"m", 8000, 30000ms, 0.1,
                                                      Strategy::TruncateMiddle};
  EXPECT_TRUE(ContextAwareModelCaller::plan_retry(context, body_of(kConversation), 14999999999ns));
  // Reserved output tokens that fill the effective window leave nothing to cut.
  EXPECT_FALSE(ContextAwareModelCaller::plan_retry(
      context, body_of(request({message("user", 10, 'u')}, R"(,"max_tokens":7200)")), 1s));
  // Set up after the two calls above, so the event found below can only come from the call at 15
  // s.
  plovrek::testing::LogCapture logs;
  EXPECT_FALSE(ContextAwareModelCaller::plan_retry(context, body_of(kConversation), 15s));
  const auto warn =
      find_event(logs.events(),
                 "Skipping context-length retry: not enough time budget left for a second attempt");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(field(*warn, "elapsed_ms"), "15000");
  EXPECT_EQ(field(*warn, "budget_ms"), "30000");
}

TEST_F(ContextAwareModelCallerTest, SkipsARetryThatCannotHelp) {
  struct Case {
    const char* name;
    std::string model;
    Strategy strategy;
    std::string body;
  };
  // In none of these is there a smaller request worth sending: a lone message or nothing but
  // instructions cannot be cut to a usable rest, stop_at_limit does not cut, an unknown window
  // gives no size to aim for, and an unreadable body has no messages to cut.
  const Case cases[] = {
      {"one user message under truncate_middle", "m", Strategy::TruncateMiddle,
       request({message("user", 10, 'u')})},
      {"only system messages under rolling_window", "m", Strategy::RollingWindow,
       request({message("system", 10, 's'), message("system", 10, 't')})},
      {"stop_at_limit", "m", Strategy::StopAtLimit, kConversation},
      {"no window known", "unknown", Strategy::TruncateMiddle, kConversation},
      {"not a chat request", "m", Strategy::TruncateMiddle, R"({"a":)"},
  };
  for (const auto& c : cases) {
    defaults_.context_overflow = c.strategy;
    inner_ = std::make_shared<ScriptedModelCaller>(&clock_);
    // One rejection is queued and nothing after it, so a wrongly made retry would get the default
    // answer and fail both the result and the call count.
    inner_->then(std::unexpected(UpstreamCallError::context_length_exceeded("rejected")));
    plovrek::testing::LogCapture logs;
    const double before = retries(c.model, "skipped");
    auto result = run_sync(caller().call_model(c.model, body_of(c.body)));
    EXPECT_EQ(text_of(result),
              std::unexpected(UpstreamCallError::context_length_exceeded("rejected")))
        << c.name;
    EXPECT_EQ(inner_->calls().size(), 1u) << c.name;
    // The outcome is counted under the name of the called model, also when its window is not
    // known.
    EXPECT_EQ(retries(c.model, "skipped"), before + 1) << c.name;
    // These skips are counted the same way as one for lack of time, but the warning about the time
    // budget must not appear, as it would give the wrong reason.
    EXPECT_FALSE(logs.contains("Skipping context-length retry")) << c.name;
  }
}

TEST_F(ContextAwareModelCallerTest, ReturnsTheRetrysOwnFailure) {
  inner_->then(std::unexpected(UpstreamCallError::context_length_exceeded("too long")));
  inner_->then(std::unexpected(UpstreamCallError::timeout("model m did not answer")));
  const double before = retries("m", "failed");
  auto result = run_sync(caller().call_model("m", body_of(kConversation)));
  // The second failure replaces the first: the caller hears of the timeout, and the rejection that
  // led to the retry is no longer reported.
  EXPECT_EQ(text_of(result), std::unexpected(UpstreamCallError::timeout("model m did not answer")));
  EXPECT_EQ(retries("m", "failed"), before + 1);

  // Other failures are never retried.
  inner_->then(std::unexpected(UpstreamCallError::model_call_failed("500")));
  auto other = run_sync(caller().call_model("m", body_of(kConversation)));
  EXPECT_EQ(text_of(other), std::unexpected(UpstreamCallError::model_call_failed("500")));
  // Two sends for the rejected request and one for this failure, which is handed on as it came.
  EXPECT_EQ(inner_->calls().size(), 3u);
}

TEST_F(ContextAwareModelCallerTest, AStreamedRetryReturnsTheSecondStream) {
  inner_->then(std::unexpected(UpstreamCallError::context_length_exceeded("too long")));
  inner_->then(std::string("second stream"));
  plovrek::testing::LogCapture logs;
  const double before = retries("m", "recovered");
  // Kept in a variable because the coroutine below uses it by reference for as long as the stream
  // is read.
  auto context_aware = caller();
  // The coroutine reaches its captures through the lambda object, a temporary that lives until the
  // end of this full expression. That is enough because run_sync drives the coroutine to its end
  // before it returns; storing the awaitable and running it in a later statement would leave the
  // captures dangling.
  auto events = run_sync([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    auto stream = co_await context_aware.call_model_stream("m", body_of(kConversation));
    // A stream that fails to open gives an empty list, which the comparison below reports as a
    // failure.
    if (!stream) co_return texts;
    while (auto item = co_await stream->next()) texts.push_back(item->value().text);
    co_return texts;
  }());
  // The rejection came while opening the stream, before any text was passed on, so the reader sees
  // the second stream alone and no trace of the first attempt.
  EXPECT_EQ(events, std::vector<std::string>{"second stream"});
  auto calls = inner_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].streamed);
  EXPECT_EQ(fills(calls[1].body), "sbc");
  EXPECT_EQ(retries("m", "recovered"), before + 1);
  EXPECT_TRUE(logs.contains(
      "Upstream rejected streamed request for context length; retrying once with forced "
      "truncation"));
}

}  // namespace
}  // namespace plovrek::models::client
