/*
 * Runs streamed answers through the inspection of chunks, the accounting at the end and the
 * forwarding to the client, with scripted event sources in place of an upstream. Inspection fills
 * a tally, accounting turns the tally into stored usage and log lines, and forwarding does both
 * while it passes events into a bounded channel. The forwarding tests spawn the forwarder on an
 * io_context that stands still until the test runs it, then look at the other end of the channel.
 * They keep their own pointer to the store, because the context is moved into the code under test.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <nlohmann/json.hpp>

#include "chat/error_response.hpp"
#include "metrics/collectors.hpp"
#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"
#include "server/routes/chat_completions/streaming/finalize.hpp"
#include "server/routes/chat_completions/streaming/forward.hpp"
#include "server/routes/chat_completions/streaming/inspect.hpp"
#include "tests/support/log_capture.hpp"

namespace plovrek::server::routes::chat_completions::streaming {
namespace {

namespace asio = boost::asio;
using models::UpstreamCallError;
using models::sse::SseEvent;
using models::sse::SseItem;

// The content goes into the JSON as it stands, so it must need no escaping. Its length is also the
// number of bytes the chunk adds to the tally.
std::string delta_chunk(std::string_view content) {
  return R"({"choices":[{"index":0,"delta":{"content":")" + std::string(content) + R"("}}]})";
}

TEST(InspectStreamedChunk, CountsDeltaTextAndTakesUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // Bytes of text in the deltas. The first row adds ab, c, d, ef, fn and {} to 10; a function
    // name that is a number adds nothing.
    std::uint64_t bytes;
    std::optional<std::uint32_t> prompt;  // of the usage taken, absent: none taken
    std::optional<std::uint32_t> completion;
    // Set when a usage other than null gives neither count, or is no object at all. One bad count
    // beside a good one does not set it.
    bool malformed;
    // Set when the completion count is good but the prompt count is not, so that the prompt in the
    // tally is the estimate.
    bool prompt_missing;
    // The kind of the last chunk in the row. Error needs an error key with the choice list absent
    // or empty; usage-only needs such a list too, and a usage that is an object.
    ChunkKind last_kind;
  };
  const Case cases[] = {
      {"text fields and tool calls",
       {R"({"choices":[{"delta":{"content":"ab","refusal":"c","reasoning":"d",
          "reasoning_content":"ef","tool_calls":[{"function":{"name":"fn","arguments":"{}"}},
          {"function":{"name":7}}]}}]})"},
       10,
       std::nullopt,
       std::nullopt,
       false,
       false,
       ChunkKind::Answer},
      {"not JSON changes nothing",
       {"[DONE]x", "{"},
       0,
       std::nullopt,
       std::nullopt,
       false,
       false,
       ChunkKind::Answer},
      {"usage-only chunk",
       {R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2}})"},
       0,
       4,
       2,
       false,
       false,
       ChunkKind::UsageOnly},
      {"usage beside choices is not usage-only",
       {R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":4,"completion_tokens":2}})"},
       1,
       4,
       2,
       false,
       false,
       ChunkKind::Answer},
      {"usage that is not an object is forwarded",
       {R"({"usage":5})"},
       0,
       std::nullopt,
       std::nullopt,
       true,
       false,
       ChunkKind::Answer},
      {"null usage is no report",
       {R"({"usage":null})"},
       0,
       std::nullopt,
       std::nullopt,
       false,
       false,
       ChunkKind::Answer},
      {"only completion valid: prompt is the estimate",
       {R"({"usage":{"prompt_tokens":-1,"completion_tokens":3}})"},
       0,
       9,
       3,
       false,
       true,
       ChunkKind::UsageOnly},
      {"only prompt valid",
       {R"({"usage":{"prompt_tokens":6,"completion_tokens":1.5}})"},
       0,
       6,
       0,
       false,
       false,
       ChunkKind::UsageOnly},
      {"neither valid keeps the earlier report",
       {R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})",
        R"({"usage":{"prompt_tokens":"x"}})"},
       0,
       1,
       1,
       true,
       false,
       ChunkKind::UsageOnly},
      {"a later report replaces, flags stay",
       {R"({"usage":5})", R"({"usage":{"prompt_tokens":2,"completion_tokens":8}})"},
       0,
       2,
       8,
       true,
       false,
       ChunkKind::UsageOnly},
      {"an error report counts nothing",
       {R"({"choices":[],"error":{"message":"x"},"usage":{"prompt_tokens":4,"completion_tokens":2}})"},
       0,
       std::nullopt,
       std::nullopt,
       false,
       false,
       ChunkKind::Error},
      {"an error key spelt with an escape is a report too",
       {R"({"\u0065rror":{"message":"x"}})"},
       0,
       std::nullopt,
       std::nullopt,
       false,
       false,
       ChunkKind::Error},
      {"an error beside choices is a piece of the answer",
       {R"({"choices":[{"delta":{"content":"ab"}}],"error":{"message":"x"}})"},
       2,
       std::nullopt,
       std::nullopt,
       false,
       false,
       ChunkKind::Answer},
  };
  for (const auto& c : cases) {
    // One tally runs through all chunks of a row, so a row with two chunks shows what a later one
    // replaces and what it leaves: the malformed flag stays set, and a report with no valid count
    // does not wipe an earlier one.
    StreamTally tally;
    ChunkKind kind = ChunkKind::Answer;
    // The 9 is the prompt estimate handed in; it turns up as the prompt count where the report's
    // own is -1.
    for (const auto& chunk : c.chunks)
      kind = inspect_streamed_chunk(SseEvent::data(chunk), tally, 9);
    EXPECT_EQ(tally.forwarded_bytes, c.bytes) << c.name;
    EXPECT_EQ(tally.usage.has_value(), c.prompt.has_value()) << c.name;
    if (tally.usage && c.prompt) {
      EXPECT_EQ(tally.usage->prompt_tokens, *c.prompt) << c.name;
      EXPECT_EQ(tally.usage->completion_tokens, *c.completion) << c.name;
    }
    EXPECT_EQ(tally.malformed_usage, c.malformed) << c.name;
    EXPECT_EQ(tally.prompt_missing, c.prompt_missing) << c.name;
    EXPECT_EQ(kind, c.last_kind) << c.name;
  }
}

std::shared_ptr<usage::UsageStore> make_store() {
  return usage::UsageStore::with_policy(config::schema::QuotaPeriod::Monthly,
                                        config::schema::AnonymousQuotaPolicy::Exempt);
}

// Takes over one reference to the store; the caller's own lets it read the usage after the context
// has been moved away. The user u, model m1 and estimate 7 set here are the values the tests look
// for later.
StreamAccountingContext make_context(std::shared_ptr<usage::UsageStore> store) {
  AppState state;
  state.usage_store = std::move(store);
  state.tpot_cache = std::make_shared<cache::TpotCache>();
  StreamAccountingContext context;
  context.state = std::make_shared<const AppState>(std::move(state));
  context.request_id = "chatcmpl-1-0";
  context.user_id = "u";
  context.decision_name = "default";
  context.model = "m1";
  context.started_at = context.first_chunk_at = std::chrono::steady_clock::now();
  context.prompt_token_estimate = 7;
  return context;
}

// Gives the first model recorded for user u, so a store should see one model only. With nothing
// recorded it returns an empty snapshot, and the caller's check of the model name is what fails.
usage::ModelSnapshot model_usage(const usage::UsageStore& store) {
  for (const auto& user : store.snapshot_all()) {
    if (user.user_id == "u" && !user.models.empty()) return user.models.front();
  }
  return {};
}

std::optional<std::string> field(const utils::log::Event& e, std::string_view name) {
  for (const auto& [k, v] : e.fields) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Drives one coroutine to its end on this thread. io.run() returns once no work is left, restart()
// lets the same context be run again, and get() throws here whatever the task threw, which would
// otherwise stay in the future.
void run(asio::io_context& io, asio::awaitable<void> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  io.restart();
  done.get();
}

TEST(FinalizeStreamAccounting, EstimatesMissingOrUnusableUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::uint32_t prompt;
    // Where it is estimated, forwarded bytes count four to a token, rounded up: 10 bytes give 3, 4
    // give 1 and 8 give 2. A reported 0 after text has been forwarded is estimated too.
    std::uint32_t completion;
    // An estimated prompt alone is enough for a reason: a report of only completion 5 gives prompt
    // 7 and missing_usage.
    std::optional<std::string> reason;  // absent: not estimated
  };
  const Case cases[] = {
      {"no usage after 10 bytes", {delta_chunk("0123456789")}, 7, 3, "missing_usage"},
      {"a usage of 5", {delta_chunk("abcd"), R"({"usage":5})"}, 7, 1, "malformed_usage"},
      {"completion 0 after 8 bytes",
       {delta_chunk("abcdefgh"),
        R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":0}})"},
       4,
       2,
       "missing_usage"},
      {"only completion valid",
       {delta_chunk("ab"), R"({"choices":[],"usage":{"completion_tokens":5}})"},
       7,
       5,
       "missing_usage"},
      {"a full report",
       {delta_chunk("ab"), R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":5}})"},
       3,
       5,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto store = make_store();
    auto context = make_context(store);
    StreamTally tally;
    for (const auto& chunk : c.chunks) inspect_streamed_chunk(SseEvent::data(chunk), tally, 7);
    plovrek::testing::LogCapture logs;
    asio::io_context io;
    run(io, finalize_stream_accounting(context, tally, context.first_chunk_at));
    auto recorded = model_usage(*store);
    EXPECT_EQ(recorded.model, "m1") << c.name;
    EXPECT_EQ(recorded.input_tokens, c.prompt) << c.name;
    EXPECT_EQ(recorded.output_tokens, c.completion) << c.name;
    // Stays absent when no estimate line was logged, which is what the full report expects; the
    // accounted line must come in either case.
    std::optional<std::string> reason;
    bool accounted = false;
    for (const auto& e : logs.events()) {
      if (e.message == "Streamed usage estimated from forwarded content")
        reason = field(e, "reason");
      if (e.message == "Streamed request accounted") {
        accounted = true;
        EXPECT_EQ(field(e, "usage_estimated"), c.reason ? "true" : "false") << c.name;
      }
    }
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_TRUE(accounted) << c.name;
  }
}

// A scripted upstream: hands out its items, counts the pulls and notes when it is dropped.
struct Probe {
  std::size_t pulls = 0;
  // Lives in a shared Probe and not in the source, since the test reads it after the source is
  // destroyed.
  bool dropped = false;
};

class ScriptedSource : public models::sse::SseEventSource {
 public:
  ScriptedSource(std::deque<SseItem> items, std::shared_ptr<Probe> probe)
      : items_(std::move(items)), probe_(std::move(probe)) {}
  ~ScriptedSource() override { probe_->dropped = true; }
  asio::awaitable<std::optional<SseItem>> next() override {
    ++probe_->pulls;
    // An empty result is a plain end of the stream; a failure is an item of its own, holding an
    // UpstreamCallError.
    if (items_.empty()) co_return std::nullopt;
    SseItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<SseItem> items_;
  std::shared_ptr<Probe> probe_;
};

// The first event travels in the execution itself and is not pulled, so the probe counts only the
// pulls for what follows it.
models::StreamedExecution execution_of(std::string first, std::deque<SseItem> rest,
                                       std::shared_ptr<Probe> probe) {
  return models::StreamedExecution{
      SseEvent::data(std::move(first)), "m1",
      models::sse::SseEventStream(std::make_unique<ScriptedSource>(std::move(rest), probe)), 0.1,
      false};
}

// Runs everything spawned on io so far together with a reader, and joins the chunks until the
// receiver yields something other than text. The joining hides where one chunk ends and the next
// begins. The reader captures by reference, which holds because io.run() does not return before it
// is finished.
std::string drain(asio::io_context& io, http::ChunkReceiver& receiver) {
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        std::string all;
        for (;;) {
          auto item = co_await receiver.receive();
          if (!std::holds_alternative<std::string>(item)) break;
          all += std::get<std::string>(item);
        }
        co_return all;
      },
      asio::use_future);
  io.run();
  io.restart();
  return future.get();
}

TEST(ForwardStreamAndAccount, ForwardsEventsAndEndsWithOneDone) {
  struct Case {
    const char* name;
    std::deque<SseItem> rest;
    bool include_usage;
    // The whole byte stream as the client reads it. In the second row b comes after the upstream's
    // [DONE] and must not appear; in the first the comment goes through as a line of its own.
    std::string expected;
  };
  const std::string a = delta_chunk("Hel"), b = delta_chunk("lo");
  const std::string usage = R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})";
  const Case cases[] = {
      {"no [DONE]: the proxy adds it; the usage chunk is dropped",
       {SseEvent::comment(" keepalive"), SseEvent::data(b), SseEvent::data(usage)},
       false,
       "data: " + a + "\n\n: keepalive\n\ndata: " + b + "\n\ndata: [DONE]\n\n"},
      {"include_usage forwards the usage chunk; the upstream's [DONE] once",
       {SseEvent::data(usage), SseEvent::data("[DONE]"), SseEvent::data(b)},
       true,
       "data: " + a + "\n\ndata: " + usage + "\n\ndata: [DONE]\n\n"},
      {"an error item ends with the error event",
       {std::unexpected(models::UpstreamCallError::timeout("no SSE data received within 500ms"))},
       false,
       "data: " + a +
           "\n\ndata: {\"error\":{\"message\":\"Model 'm1' timed out\",\"type\":\"upstream_"
           "timeout\",\"code\":\"upstream_timeout\"}}\n\ndata: [DONE]\n\n"},
  };
  for (const auto& c : cases) {
    auto store = make_store();
    auto context = make_context(store);
    context.include_usage = c.include_usage;
    auto probe = std::make_shared<Probe>();
    asio::io_context io;
    auto [sender, receiver] = http::make_chunk_channel(io.get_executor());
    // Nothing runs yet: the forwarder starts when drain() runs io. Being detached, it hands its
    // result to nobody, so the test judges it by the channel, the probe and the store.
    asio::co_spawn(io,
                   forward_stream_and_account(execution_of(a, c.rest, probe), std::move(context),
                                              std::move(sender)),
                   asio::detached);
    EXPECT_EQ(drain(io, receiver), c.expected) << c.name;
    EXPECT_TRUE(probe->dropped) << c.name;
    auto recorded = model_usage(*store);
    EXPECT_EQ(recorded.model, "m1") << c.name;
  }
}

// A stream that fails after its first chunk ends with plovrek's typed error event and [DONE]; the
// client is never told the transport's text, which the warning line carries instead. Nothing the
// upstream sends after the failure is passed on, and the upstream is dropped.
TEST(ForwardStreamAndAccount, FailureAfterTheFirstChunkEndsWithATypedErrorEvent) {
  struct Case {
    const char* name;
    // Either a transport failure or an event whose data is an error report; both must end the
    // stream the same way.
    SseItem failure;
    std::string message;
    std::string type;                   // also the code
    std::string logged;                 // a part of the warning line's error field
    const char* reason = "http_error";  // the model-request error metric's label
  };
  const Case cases[] = {
      {"a transfer cut short",
       std::unexpected(UpstreamCallError::model_call_failed(
           "SSE read error: Transferred a partial file: transfer closed with outstanding read "
           "data remaining (partial message)")),
       "Model '{}' failed: its upstream stream broke off", "upstream_error",
       "SSE read error: Transferred a partial file"},
      {"a stream that ended inside an event",
       std::unexpected(UpstreamCallError::model_call_failed("SSE stream ended mid-frame")),
       "Model '{}' failed: its upstream stream broke off", "upstream_error",
       "SSE stream ended mid-frame"},
      {"an event past the frame limit",
       std::unexpected(UpstreamCallError::model_call_failed(
           "SSE frame exceeded 1048576 bytes (1048600 buffered); aborting stream")),
       "Model '{}' failed: its upstream stream broke off", "upstream_error", "SSE frame exceeded"},
      {"no data within the time-out",
       std::unexpected(UpstreamCallError::timeout("no SSE data received within 5000ms")),
       "Model '{}' timed out", "upstream_timeout", "timeout: no SSE data received within 5000ms",
       "timeout"},
      {"the upstream's error event",
       SseEvent::data(R"({"error":{"message":"The server had an error while processing your )"
                      R"(request.","type":"server_error","code":null}})"),
       "The server had an error while processing your request.", "upstream_error",
       "model '{}' returned streamed error: The server had an error"},
      {"an error event beside an empty choice list, with an escaped message",
       SseEvent::data(R"({"choices":[],"error":{"message":"over\nloaded \"now\""}})"),
       "over\nloaded \"now\"", "upstream_error", "returned streamed error: over\nloaded"},
      {"an error event without a message", SseEvent::data(R"({"error":{"code":503}})"),
       "Model '{}' failed: its upstream reported an error", "upstream_error",
       "returned streamed error: upstream error"},
      {"an error event that echoes a bearer token",
       SseEvent::data(R"({"error":{"message":"bad header Bearer abc.def-123"}})"),
       "bad header Bearer [redacted]", "upstream_error", "bad header Bearer [redacted]"},
  };
  plovrek::metrics::init_metrics();
  const std::string a = delta_chunk("Hel");
  int number = 0;
  for (const auto& c : cases) {
    // A model of its own for each case, so that its error count is its own.
    const std::string model = fmt::format("mid-stream-{}", ++number);
    // Uses the text as a format string at run time, so {} becomes the model's name; a text without
    // it comes back unchanged, and a stray brace would throw.
    const auto named = [&](const std::string& text) {
      return fmt::format(fmt::runtime(text), model);
    };
    auto store = make_store();
    auto context = make_context(store);
    context.model = model;
    auto probe = std::make_shared<Probe>();
    // The failure stands between two good chunks: lo must still arrive, never must not.
    std::deque<SseItem> rest{SseEvent::data(delta_chunk("lo")), c.failure,
                             SseEvent::data(delta_chunk("never"))};
    plovrek::testing::LogCapture logs;
    asio::io_context io;
    auto [sender, receiver] = http::make_chunk_channel(io.get_executor());
    asio::co_spawn(io,
                   forward_stream_and_account(execution_of(a, std::move(rest), probe),
                                              std::move(context), std::move(sender)),
                   asio::detached);
    const std::string body = drain(io, receiver);
    // Built with the project's own serialiser, so escaping matches byte for byte; the fields are
    // then read back from the parsed text, which would show a serialiser that loses or swaps one.
    const std::string event = chat::ErrorResponse{{named(c.message), c.type, c.type}}.to_text();
    EXPECT_EQ(body, "data: " + a + "\n\ndata: " + delta_chunk("lo") + "\n\ndata: " + event +
                        "\n\ndata: [DONE]\n\n")
        << c.name;
    const auto parsed = nlohmann::json::parse(event);
    EXPECT_EQ(parsed["error"]["message"], named(c.message)) << c.name;
    EXPECT_EQ(parsed["error"]["type"], c.type) << c.name;
    EXPECT_EQ(parsed["error"]["code"], c.type) << c.name;
    // Pieces of transport and internal wording that must not reach the client in any row.
    for (const char* internal : {"SSE read error", "Transferred", "internal_error", "SSE ",
                                 "returned streamed error", "timeout:"}) {
      EXPECT_EQ(body.find(internal), std::string::npos) << c.name << ": " << internal;
    }
    EXPECT_TRUE(probe->dropped) << c.name;
    // One pull for lo and one for the failure; the event after it is never asked for.
    EXPECT_EQ(probe->pulls, 2u) << c.name;
    std::optional<std::string> logged;
    for (const auto& e : logs.events()) {
      if (e.message != "Upstream stream failed mid-response") continue;
      EXPECT_EQ(e.level, utils::log::Level::Warn) << c.name;
      EXPECT_EQ(field(e, "request_id"), "chatcmpl-1-0") << c.name;
      EXPECT_EQ(field(e, "model"), model) << c.name;
      logged = field(e, "error");
    }
    ASSERT_TRUE(logged) << c.name;
    EXPECT_NE(logged->find(named(c.logged)), std::string::npos) << c.name << ": " << *logged;
    // The failure is counted under the user's error types; the text forwarded is accounted.
    bool counted = false;
    for (const auto& user : store->snapshot_all()) {
      for (const auto& [type, count] : user.errors) {
        // The count must be exactly 1, so a failure counted twice fails as well.
        counted = counted || (user.user_id == "u" && type == "model_error" && count == 1);
      }
    }
    EXPECT_TRUE(counted) << c.name;
    // Doubled braces are literal ones in the format. The line break after the 1 keeps a count such
    // as 10 from matching.
    const std::string series = fmt::format(
        "plovrek_model_request_errors_total{{model=\"{}\",reason=\"{}\",user_id=\"u\"}} 1\n", model,
        c.reason);
    EXPECT_NE(plovrek::metrics::encode_text(plovrek::metrics::REGISTRY().gather()).find(series),
              std::string::npos)
        << c.name << ": " << series;
    EXPECT_EQ(model_usage(*store).model, model) << c.name;
  }
}

TEST(ForwardStreamAndAccount, WaitsAtThirtyTwoChunksAndStopsWhenTheClientLeaves) {
  auto store = make_store();
  auto probe = std::make_shared<Probe>();
  std::deque<SseItem> rest;
  for (int i = 0; i < 100; ++i) rest.push_back(SseEvent::data(delta_chunk("0123456789")));
  // The token from track() goes into the forwarder; active() thus tells whether it is still
  // running.
  auto tracker = TaskTracker::create();
  asio::io_context io;
  auto [sender, receiver] = http::make_chunk_channel(io.get_executor());
  plovrek::testing::LogCapture logs;
  asio::co_spawn(
      io,
      forward_stream_and_account(execution_of(delta_chunk("0123456789"), std::move(rest), probe),
                                 make_context(store), std::move(sender), tracker->track()),
      asio::detached);
  // poll() runs what is ready and returns without waiting. With nobody receiving, it comes back
  // when the forwarder is stuck on a full channel; run() would not return.
  io.poll();
  // The first event and 31 pulled ones fill the channel; the 33rd waits for room.
  EXPECT_EQ(probe->pulls, 32u);
  EXPECT_FALSE(probe->dropped);
  io.poll();
  EXPECT_EQ(probe->pulls, 32u);
  EXPECT_EQ(tracker->active(), 1u);

  // Closing wakes the waiting send with a failure. The forwarder then drops the source without
  // another pull, so io.run() can come to an end.
  receiver.close();
  io.run();
  EXPECT_TRUE(probe->dropped);
  EXPECT_EQ(probe->pulls, 32u);
  EXPECT_EQ(tracker->active(), 0u);
  EXPECT_TRUE(logs.contains("Client disconnected mid-stream; aborting upstream"));
  // Accounted with the text inspected: 33 chunks of 10 bytes, the last one inspected before its
  // send failed.
  auto recorded = model_usage(*store);
  // 330 bytes at four to a token are 82.5, rounded up to 83.
  EXPECT_EQ(recorded.output_tokens, 83u);
  EXPECT_EQ(recorded.input_tokens, 7u);
}

// An upstream whose reads each bring several events: the events of the read under way are at
// hand without a wait.
class BatchedSource : public models::sse::SseEventSource {
 public:
  explicit BatchedSource(std::deque<std::deque<SseEvent>> reads) : reads_(std::move(reads)) {}
  asio::awaitable<std::optional<SseItem>> next() override {
    if (auto ready = take_ready()) co_return ready;
    if (reads_.empty()) co_return std::nullopt;
    // ready_ is empty at this point, so the assignment loses nothing.
    ready_ = std::move(reads_.front());
    reads_.pop_front();
    // A scripted read with no events would give an empty result here and look like the end of the
    // stream, so each read needs at least one.
    co_return take_ready();
  }
  // Never waits. An empty result means nothing is at hand now, not that the stream has ended; only
  // next() can tell that.
  std::optional<SseItem> take_ready() override {
    if (ready_.empty()) return std::nullopt;
    SseEvent event = std::move(ready_.front());
    ready_.pop_front();
    return SseItem(std::move(event));
  }

 private:
  std::deque<std::deque<SseEvent>> reads_;
  std::deque<SseEvent> ready_;
};

TEST(ForwardStreamAndAccount, SendsTheEventsOfOneReadAsOneChunk) {
  auto store = make_store();
  const std::string a = delta_chunk("a"), c = delta_chunk("c");
  // The read after the first event brings c and the end marker together.
  auto source = std::make_unique<BatchedSource>(
      std::deque<std::deque<SseEvent>>{{SseEvent::data(c), SseEvent::data("[DONE]")}});
  models::StreamedExecution execution{SseEvent::data(a), "m1",
                                      models::sse::SseEventStream(std::move(source)), 0.1, false};
  asio::io_context io;
  auto [sender, receiver] = http::make_chunk_channel(io.get_executor());
  StreamForwarding forwarding(std::move(execution), make_context(store));
  // The first event alone is ready to go out with the head.
  std::string first = forwarding.take_opening();
  EXPECT_EQ(first, "data: " + a + "\n\n");
  // Goes in before the forwarder is spawned, so it is first in the channel. take_opening() has
  // handed it over, and the chunks collected below hold it only once.
  ASSERT_TRUE(sender.try_send(first));
  asio::co_spawn(io, forward_stream_and_account(std::move(forwarding), std::move(sender)),
                 asio::detached);
  // Kept apart rather than joined as in drain(), since the limits between chunks are what is
  // tested.
  std::vector<std::string> chunks;
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto item = co_await receiver.receive();
          if (!std::holds_alternative<std::string>(item)) break;
          chunks.push_back(std::get<std::string>(item));
        }
      },
      asio::use_future);
  io.run();
  future.get();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "data: " + a + "\n\n");
  // c and the end marker were both at hand after one read, so they share a chunk, and [DONE] is
  // not added a second time.
  EXPECT_EQ(chunks[1], "data: " + c + "\n\ndata: [DONE]\n\n");
  EXPECT_EQ(model_usage(*store).model, "m1");
}

}  // namespace
}  // namespace plovrek::server::routes::chat_completions::streaming
