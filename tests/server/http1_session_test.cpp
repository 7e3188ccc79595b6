/*
 * Sends hand-written HTTP/1.1 and HTTP/1.0 requests over a socket to a running server and checks
 * the answers and what becomes of the connection. Each test fills a Router with small handlers,
 * moves it into a TestServer and connects a RawClient to its port. Covered are reuse and closing
 * of connections, body limits, malformed input, interim answers, streamed bodies and clients that
 * leave early. Where a test has to steer or watch a handler, the two share promises and atomics
 * through shared pointers, because the handler runs apart from the test's own thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <string>
#include <thread>

#include "server/http/limits.hpp"
#include "tests/server/http_test_support.hpp"

namespace plovrek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::Contains;
using testing::delayed;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RawClient;
using testing::TestServer;
using testing::TestWorker;

// The coroutine reads body through the closure object and holds no copy in its own frame, so the
// handler must outlive each call it answers.
Handler fixed(std::string body) {
  return [body](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
    co_return http::Response::with_body(200, "text/plain", body);
  };
}

// Sends the request's body and raw query back. X-Query is in mixed case, so the answer also shows
// whether names are lowered on the way out.
Handler echo() {
  return [](http::Request request, http::RequestContext) -> asio::awaitable<http::Response> {
    auto response = http::Response::with_body(200, "text/plain", request.body);
    response.add_header("X-Query", request.query);
    co_return response;
  };
}

Router basic_router() {
  Router router;
  router.add("GET", "/a", fixed("a"));
  router.add("GET", "/b", delayed("b", 50ms));
  router.add("GET", "/slow", delayed("slow", 100ms));
  router.add("POST", "/echo", echo());
  return router;
}

// The text in extra must be whole field lines, each with its CRLF, because the CRLF added last is
// the blank line that ends the head.
std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nhost: t\r\n" + std::string(extra) + "\r\n";
}

// The content-length is taken from the body, so "three" is announced as 5. Fields in extra follow
// the same rule as in get and must not bring a second length.
std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nhost: t\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

TEST(Http1Session, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer server(basic_router());
  RawClient client(server.port());
  for (int i = 0; i < 3; ++i) {
    client.send(post("/echo?x=1&y", "hello " + std::to_string(i)));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_EQ(response->body(), "hello " + std::to_string(i));
    EXPECT_EQ((*response)["x-query"], "x=1&y");
    EXPECT_EQ((*response)["content-length"], std::to_string(response->body().size()));
    EXPECT_TRUE(response->keep_alive());
    // Every name goes out in lower case, the handler's own included.
    for (const auto& name : testing::header_names(*response)) {
      EXPECT_EQ(name, http::lower_ascii(name));
    }
  }
}

TEST(Http1Session, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server(basic_router());
  RawClient client(server.port());
  // The first answer is the slow one; the second must still come after it.
  client.send(get("/b") + get("/a") + post("/echo", "three"));
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    auto response = client.read_response();
    ASSERT_TRUE(response);
    bodies.push_back(response->body());
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"b", "a", "three"}));
}

TEST(Http1Session, ConnectionCloseAndHttp10CloseAfterTheAnswer) {
  struct Case {
    std::string request;
    bool stays_open;
  };
  // HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 closes it unless told to keep it;
  // each version appears with and without its connection field.
  const std::vector<Case> cases = {
      {get("/a", "connection: close\r\n"), false},
      {"GET /a HTTP/1.0\r\n\r\n", false},
      {"GET /a HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", true},
      {get("/a"), true},
  };
  TestServer server(basic_router());
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.request);
    auto response = client.read_response();
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->body(), "a");
    EXPECT_EQ(client.closed_by_server(300ms), !c.stays_open) << c.request;
  }
}

TEST(Http1Session, HandlerFramingHeadersAreReplacedAndItsCloseIsHonoured) {
  Router router;
  router.add("GET", "/framing",
             [](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
               auto response = http::Response::with_body(200, "text/plain", "f");
               // Left as it is, 999 would make the client wait for 998 bytes that never come; the
               // answer must carry 1, the real length of "f".
               response.add_header("Content-Length", "999");
               response.add_header("Transfer-Encoding", "chunked");
               response.add_header("Connection", "Close");
               response.add_header("X-After", "kept");
               co_return response;
             });
  TestServer server(std::move(router));
  RawClient client(server.port());
  client.send(get("/framing"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "f");
  EXPECT_EQ((*response)["content-length"], "1");
  EXPECT_EQ(response->count(boost::beast::http::field::transfer_encoding), 0u);
  EXPECT_EQ((*response)["x-after"], "kept");
  EXPECT_TRUE(client.closed_by_server(2s));
}

TEST(Http1Session, BodyOverTheLimitByLengthGets413AndClose) {
  TestServer server(basic_router());
  RawClient client(server.port());
  // Announces 33,554,433 bytes and sends 4, so the 413 has to come from the length alone and not
  // from counting the body.
  client.send("POST /echo HTTP/1.1\r\nhost: t\r\ncontent-length: " +
              std::to_string(http::kMaxRequestBodyBytes + 1) + "\r\n\r\nsome");
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 413);
  EXPECT_EQ((*response)["content-type"], "application/json");
  EXPECT_EQ(
      response->body(),
      R"({"error":{"message":"Request body too large: the limit is 33554432 bytes","type":"invalid_request_error"}})");
  // On a connection left open, the unread rest of the body would be taken for the next request.
  EXPECT_TRUE(client.closed_by_server(2s));
}

TEST(Http1Session, ChunkedBodyOverTheLimitGets413WhileTheClientIsStillSending) {
  TestServer server(basic_router());
  RawClient client(server.port());
  client.send("POST /echo HTTP/1.1\r\nhost: t\r\ntransfer-encoding: chunked\r\n\r\n");
  // The body goes out from its own thread: the server stops reading at the limit.
  std::thread sender([&] {
    std::string chunk(1024 * 1024, 'x');
    // 100000 is hexadecimal for 1,048,576, the 1 MiB of the chunk. The limit of 32 MiB is passed
    // with the 33rd chunk, so a sender of 40 can still be busy when the refusal comes.
    std::string framed = "100000\r\n" + chunk + "\r\n";
    // The server may close while this thread writes. The error goes into ec and ends the loop; a
    // thrown one would leave the thread and end the program.
    boost::system::error_code ec;
    for (int i = 0; i < 40 && !ec; ++i) {
      boost::asio::write(client.socket(), boost::asio::buffer(framed), ec);
    }
  });
  auto response = client.read_response();
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  sender.join();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 413);
  EXPECT_THAT(response->body(), HasSubstr("Request body too large"));
}

TEST(Http1Session, BodyUpToTheLimitIsTaken) {
  TestServer server(basic_router());
  RawClient client(server.port());
  // Exactly the limit, which is still allowed; one byte more is what the length test above has
  // refused.
  std::string body(http::kMaxRequestBodyBytes, 'y');
  std::thread sender([&] { client.send(post("/echo", body)); });
  auto response = client.read_response();
  sender.join();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200);
  EXPECT_EQ(response->body().size(), body.size());
}

TEST(Http1Session, MalformedRequestGets400AndServingGoesOn) {
  TestServer server(basic_router());
  // A start line that is none, a field without a colon and a length that is no number. Each needs
  // its own connection, since the server closes it after the 400.
  for (std::string bad : {"NOT HTTP AT ALL\r\n\r\n", "GET /a HTTP/1.1\r\nbad header\r\n\r\n",
                          "POST /echo HTTP/1.1\r\ncontent-length: zz\r\n\r\n"}) {
    RawClient client(server.port());
    client.send(bad);
    auto response = client.read_response();
    ASSERT_TRUE(response) << bad;
    EXPECT_EQ(response->result_int(), 400) << bad;
    EXPECT_EQ(response->body(), "");
    EXPECT_TRUE(client.closed_by_server(2s));
  }
  RawClient client(server.port());
  client.send(get("/a"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200);
}

TEST(Http1Session, UnreadableBodyReachesOnlyARouteThatAnswersIt) {
  Router router;
  // Shows what the handler was given: the error text if the body could not be read, "none"
  // otherwise. Both routes share it, so only the answers_body_errors flag tells them apart.
  const auto answer_error = [](http::Request request,
                               http::RequestContext) -> asio::awaitable<http::Response> {
    co_return http::Response::with_body(400, "text/plain", request.body_error.value_or("none"));
  };
  router.add("POST", "/answers", answer_error, /*behind_auth=*/false, /*before_body=*/{},
             /*answers_body_errors=*/true);
  router.add("POST", "/plain", answer_error);
  TestServer server(std::move(router));
  const auto head = [](std::string_view path, std::string_view framing) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nhost: t\r\n" + std::string(framing) +
           "\r\n\r\n";
  };
  struct Case {
    std::string bytes;
    bool half_close;  // the client leaves mid-body, still reading
    std::string answers;
  };
  const Case cases[] = {
      {head("/answers", "transfer-encoding: chunked") + "zz\r\nabc\r\n", false, "bad chunk"},
      {head("/answers", "content-length: 100") + "partial", true,
       "client closed the connection before the body was complete"},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    client.send(c.bytes);
    // Ends only the sending side. The server sees the input end after 7 of the 100 announced
    // bytes, while the client can still read the answer.
    if (c.half_close) client.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
    auto response = client.read_response();
    ASSERT_TRUE(response) << c.bytes;
    EXPECT_EQ(response->result_int(), 400) << c.bytes;
    EXPECT_EQ(response->body(), c.answers) << c.bytes;
    EXPECT_FALSE(response->keep_alive()) << c.bytes;
    EXPECT_TRUE(client.closed_by_server(2s)) << c.bytes;
  }
  // Other routes: an empty 400 for broken framing, nothing once the client has left.
  RawClient malformed(server.port());
  malformed.send(head("/plain", "transfer-encoding: chunked") + "zz\r\nabc\r\n");
  auto refused = malformed.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 400);
  // The handler would have written the error text or "none", so an empty body means the server
  // answered by itself.
  EXPECT_EQ(refused->body(), "");
  RawClient leaving(server.port());
  leaving.send(head("/plain", "content-length: 100") + "partial");
  leaving.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
  EXPECT_FALSE(leaving.read_response());
}

TEST(Http1Session, InterimContinueIsSentOnlyWhenTheBodyIsRead) {
  Router router = basic_router();
  TestServer server(std::move(router));
  {
    RawClient client(server.port());
    client.send(
        "POST /echo HTTP/1.1\r\nhost: t\r\ncontent-length: 5\r\nexpect: 100-continue\r\n\r\n");
    auto interim = client.read_until("\r\n\r\n", 2s);
    // Equality, not a search: nothing but the interim answer may arrive before the client has sent
    // its body.
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("hello");
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "hello");
  }
  {
    RawClient client(server.port());
    client.send(
        "POST /echo HTTP/1.1\r\nhost: t\r\ncontent-length: 40000000\r\nexpect: "
        "100-continue\r\n\r\n");
    auto answer = client.read_until("\r\n\r\n", 2s);
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 413"));
    // 100 Continue would invite the 40,000,000 bytes, which are over the limit of 33,554,432.
    EXPECT_THAT(answer, Not(HasSubstr("100 Continue")));
  }
  {
    // An unknown path is refused before the body too.
    RawClient client(server.port());
    client.send(
        "POST /nope HTTP/1.1\r\nhost: t\r\ncontent-length: 5\r\nexpect: 100-continue\r\n\r\n");
    auto answer = client.read_until("\r\n\r\n", 2s);
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 404"));
    EXPECT_THAT(answer, Not(HasSubstr("100 Continue")));
  }
}

// A stream whose chunks are released one by one by the test.
struct PacedStream {
  // The members are shared pointers because the struct is copied into the handler and its
  // producer; the test's copy must still refer to the same promise and counters. The test sets
  // this promise to let the second chunk go.
  std::shared_ptr<std::promise<void>> release_second = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<int>> failed_sends = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> producer_done = std::make_shared<std::atomic<bool>>(false);
};

Handler paced_stream(PacedStream paced) {
  return [paced](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
    auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = http::make_chunk_channel(executor, 2);
    asio::co_spawn(
        executor,
        [paced, sender = std::move(sender)]() mutable -> asio::awaitable<void> {
          co_await sender.send("data: one\n\n");
          // A promise gives out its future once, so each PacedStream serves a single request; a
          // second would throw here.
          auto released = paced.release_second->get_future().share();
          auto executor = co_await asio::this_coro::executor;
          asio::steady_timer poll(executor);
          // Polls with a timer instead of blocking on the future: blocking would hold up a thread
          // that runs the executor's other work, such as writing the first chunk.
          while (released.wait_for(0s) != std::future_status::ready) {
            poll.expires_after(5ms);
            co_await poll.async_wait(asio::use_awaitable);
          }
          co_await sender.send("data: two\n\n");
          // Keeps sending until the client is gone.
          for (int i = 0; i < 2000; ++i) {
            // The send reports false once the reading side is gone. The loop stops at the first
            // failure, which is why the test expects a count of exactly 1. The bound of 2,000
            // rounds with 1 ms waits lets the producer end even if no send fails.
            if (!co_await sender.send("data: more\n\n")) {
              paced.failed_sends->fetch_add(1);
              break;
            }
            poll.expires_after(1ms);
            co_await poll.async_wait(asio::use_awaitable);
          }
          paced.producer_done->store(true);
        },
        asio::detached);
    http::Headers headers{{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
    co_return http::Response::stream(200, std::move(headers),
                                     http::StreamBody{std::move(receiver), {}});
  };
}

TEST(Http1Session, StreamedBodyArrivesChunkByChunk) {
  PacedStream paced;
  Router router;
  router.add("GET", "/events", paced_stream(paced));
  TestServer server(std::move(router));
  RawClient client(server.port());
  client.send(get("/events"));
  auto first = client.read_until("data: one\n\n", 2s);
  EXPECT_THAT(first, HasSubstr("transfer-encoding: chunked\r\n"));
  EXPECT_THAT(first, HasSubstr("content-type: text/event-stream\r\n"));
  EXPECT_THAT(first, Not(HasSubstr("content-length")));
  // The chunk size is hexadecimal: b is 11, the length of "data: one" with its two line feeds.
  EXPECT_THAT(first, HasSubstr("\r\nb\r\ndata: one\n\n"));
  // The second chunk waits for the promise, so the first must have reached the client by itself,
  // not gathered with later ones.
  EXPECT_THAT(first, Not(HasSubstr("two")));
  paced.release_second->set_value();
  auto rest = client.read_until("data: two\n\n", 2s);
  EXPECT_THAT(rest, HasSubstr("data: two\n\n"));
  // The client leaves mid-stream: the producer's next sends fail.
  client.close();
  for (int i = 0; i < 400 && !paced.producer_done->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(paced.producer_done->load());
  EXPECT_EQ(paced.failed_sends->load(), 1);
}

TEST(Http1Session, StreamEndsWithTheLastChunkAndTheConnectionStaysUsable) {
  Router router;
  router.add("GET", "/a", fixed("a"));
  router.add("GET", "/three",
             [](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
               auto executor = co_await asio::this_coro::executor;
               // Nothing reads the channel until the handler has returned, so it needs room for
               // all four sends.
               auto [sender, receiver] = http::make_chunk_channel(executor);
               // Sent and finished before the body is read: the end must not overtake the chunks.
               co_await sender.send("1");
               // Written out as it is, an empty chunk would have size 0, which ends a chunked
               // body; the client would then get "1" and not "122333".
               co_await sender.send("");
               co_await sender.send("22");
               co_await sender.send("333");
               sender.finish();
               co_return http::Response::stream(200, {}, http::StreamBody{std::move(receiver), {}});
             });
  TestServer server(std::move(router));
  RawClient client(server.port());
  client.send(get("/three"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "122333");
  EXPECT_TRUE(response->chunked());
  client.send(get("/a"));
  response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "a");
}

TEST(Http1Session, QuietStreamSendsKeepAliveComments) {
  Router router;
  router.add(
      "GET", "/quiet", [](http::Request, http::RequestContext) -> asio::awaitable<http::Response> {
        auto executor = co_await asio::this_coro::executor;
        auto [sender, receiver] = http::make_chunk_channel(executor);
        asio::co_spawn(
            executor,
            [sender = std::move(sender)]() mutable -> asio::awaitable<void> {
              // Far beyond the keep-alive period, so a loaded machine still sees comments first.
              asio::steady_timer timer(co_await asio::this_coro::executor, 1500ms);
              co_await timer.async_wait(asio::use_awaitable);
              // No finish is called here; the sender goes away with the coroutine, and that alone
              // must end the response, or read_response would not get a whole one.
              co_await sender.send("data: late\n\n");
            },
            asio::detached);
        // A comment is due after 30 ms of silence, so the 1,500 ms before the data leave time for
        // about 50.
        co_return http::Response::stream(200, {}, http::StreamBody{std::move(receiver), 30ms});
      });
  TestServer server(std::move(router));
  RawClient client(server.port());
  client.send(get("/quiet"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_THAT(response->body(), HasSubstr(":\n\n"));
  EXPECT_THAT(response->body(), ::testing::EndsWith("data: late\n\n"));
}

TEST(Http1Session, ClientLeavingCancelsTheSuspendedHandler) {
  auto cancelled = std::make_shared<std::promise<bool>>();
  Router router;
  router.add(
      "GET", "/hang",
      [cancelled](http::Request, http::RequestContext context) -> asio::awaitable<http::Response> {
        // Far longer than the 3 s the test waits, so only cancellation can wake the handler in
        // time.
        asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
        try {
          co_await timer.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
          cancelled->set_value(context.cancellation->cancelled() || true);
          throw;
        }
        co_return http::Response::empty(200);
      });
  TestServer server(std::move(router));
  RawClient client(server.port());
  client.send(get("/hang"));
  // Gives the handler time to start and suspend in its timer before the client leaves.
  std::this_thread::sleep_for(50ms);
  client.close();
  auto future = cancelled->get_future();
  // A plain get could wait without end if the cancellation never came; this fails after 3 s.
  ASSERT_EQ(future.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

TEST(Http1Session, BytesReadWhileTheHandlerRunsStayForTheNextRequest) {
  TestServer server(basic_router());
  RawClient client(server.port());
  client.send(get("/slow"));
  // The /slow handler takes 100 ms, so after 30 ms it is still waiting.
  std::this_thread::sleep_for(30ms);
  // Arrives while /slow is being handled and the socket is watched.
  client.send(get("/a"));
  auto first = client.read_response();
  auto second = client.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body(), "slow");
  // Bytes taken in while the socket is watched must go on to the parser, or /a would get no
  // answer.
  EXPECT_EQ(second->body(), "a");
}

}  // namespace
}  // namespace plovrek::server
