#include "signals/batch_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "signals/nn/threads.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/spawn.hpp"
#include "utils/available_parallelism.hpp"

namespace plovrek::signals::concurrency {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Queue = BatchQueue<std::string, std::string>;

std::size_t bytes(const std::string& s) { return s.size(); }

// Records every batch it runs and answers each input with its upper-case form.
struct Recorder {
  std::mutex mutex;
  std::vector<std::vector<std::string>> batches;

  auto runner() {
    return [this](std::vector<std::string>& inputs) {
      {
        std::lock_guard lock(mutex);
        batches.push_back(inputs);
      }
      std::vector<std::string> out;
      for (std::string s : inputs) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back(std::move(s));
      }
      return out;
    };
  }
};

// Holds the only permit while `inputs` are submitted, waits (bounded) until all are queued, then
// lets them run; returns each caller's outcome in submission order.
template <class RunBatch>
std::vector<Queue::Outcome> submit_while_busy(utils::async::Runtime& rt, Queue& queue,
                                              const std::vector<std::string>& inputs,
                                              RunBatch run) {
  auto sem = utils::async::Semaphore::create(1);
  return rt.block_on([](utils::async::Runtime& r, Queue& q,
                        std::shared_ptr<utils::async::Semaphore> s, std::vector<std::string> texts,
                        RunBatch runner) -> asio::awaitable<std::vector<Queue::Outcome>> {
    std::optional<utils::async::Permit> held(co_await utils::async::acquire_owned(s));
    std::vector<utils::async::JoinHandle<Queue::Outcome>> calls;
    for (const auto& text : texts) {
      calls.push_back(utils::async::spawn(r.executor(), q.submit(s, text, runner)));
    }
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (q.queued() < texts.size() && std::chrono::steady_clock::now() < bound) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    EXPECT_EQ(q.queued(), texts.size());
    held.reset();
    std::vector<Queue::Outcome> outcomes;
    for (auto& call : calls) outcomes.push_back(*co_await call.join());
    co_return outcomes;
  }(rt, queue, sem, inputs, std::move(run)));
}

TEST(BatchQueueTest, ALoneInputRunsAtOnceAndAlone) {
  utils::async::Runtime rt({.inference_threads = 2});
  Queue queue;
  Recorder recorder;
  auto sem = utils::async::Semaphore::create(2);
  EXPECT_EQ(rt.block_on(queue.submit(sem, std::string("one"), recorder.runner())).value(), "ONE");
  EXPECT_EQ(rt.block_on(queue.submit(nullptr, std::string("two"), recorder.runner())).value(),
            "TWO");
  EXPECT_EQ(recorder.batches, (std::vector<std::vector<std::string>>{{"one"}, {"two"}}));
  EXPECT_EQ(sem->available(), 2u);
}

// Inputs that queue while the permits are held run together, oldest first, within the limits;
// each caller gets its own output.
TEST(BatchQueueTest, InputsQueuedWhileBusyShareBatchesWithinTheLimits) {
  struct Case {
    BatchLimits limits;
    std::vector<std::string> inputs;
    std::vector<std::vector<std::string>> batches;
  };
  const Case cases[] = {
      {{}, {"a", "b", "c", "d"}, {{"a", "b", "c", "d"}}},
      {{.max_items = 2, .max_weight = 100},
       {"a", "b", "c", "d", "e"},
       {{"a", "b"}, {"c", "d"}, {"e"}}},
      // The weight counts every input of a batch; one too heavy for any batch runs alone.
      {{.max_items = 8, .max_weight = 4},
       {"aa", "bb", "c", "ddddddd", "e"},
       {{"aa", "bb"}, {"c"}, {"ddddddd"}, {"e"}}},
  };
  utils::async::Runtime rt({.inference_threads = 2});
  for (const Case& c : cases) {
    Queue queue(c.limits, bytes);
    Recorder recorder;
    auto outcomes = submit_while_busy(rt, queue, c.inputs, recorder.runner());
    ASSERT_EQ(outcomes.size(), c.inputs.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      std::string upper = c.inputs[i];
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(outcomes[i].value(), upper);
    }
    EXPECT_EQ(recorder.batches, c.batches) << c.inputs.size() << " inputs";
    EXPECT_EQ(queue.queued(), 0u);
  }
}

// A batch that throws, or answers with the wrong number of outputs, fails every caller of that
// batch and only them; the queue goes on serving.
TEST(BatchQueueTest, AFailedBatchFailsEachOfItsCallers) {
  utils::async::Runtime rt({.inference_threads = 2});
  Queue queue;
  const auto throwing = [](std::vector<std::string>&) -> std::vector<std::string> {
    throw std::runtime_error("model blew up");
  };
  for (const auto& outcome : submit_while_busy(rt, queue, {"a", "b", "c"}, throwing)) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().to_string(), "task panicked: model blew up");
  }
  const auto short_answer = [](std::vector<std::string>&) {
    return std::vector<std::string>{"only one"};
  };
  for (const auto& outcome : submit_while_busy(rt, queue, {"a", "b"}, short_answer)) {
    EXPECT_FALSE(outcome.has_value());
  }
  Recorder recorder;
  EXPECT_EQ(rt.block_on(queue.submit(nullptr, std::string("d"), recorder.runner())).value(), "D");
}

// A job other than the lead splits its batch by weight over single-threaded shares that run at
// once, each a batch of its own: every caller still gets its own output, and a share that fails
// fails only its callers.
TEST(BatchQueueTest, AJobBesideTheLeadSplitsItsBatchIntoShares) {
  EXPECT_EQ(nn::shares_for(4, 1), 1u);  // outside a job: one pass
  utils::async::Runtime rt({.inference_threads = 2});
  auto lead = nn::LeadClaim::try_take();  // the test's jobs never lead
  ASSERT_TRUE(lead.has_value());
  const std::vector<std::string> inputs = {"aaaaaaaa", "bbbbbbb", "c", "d", "bad", "e"};
  std::mutex mutex;
  std::vector<std::vector<std::string>> batches;
  const auto run = [&](std::vector<std::string>& texts) {
    {
      std::lock_guard lock(mutex);
      batches.push_back(texts);
    }
    if (std::ranges::count(texts, "bad") != 0) throw std::runtime_error("share failed");
    std::vector<std::string> out;
    for (const std::string& t : texts) out.push_back(t + "!");
    return out;
  };
  Queue queue({.max_items = 8, .max_weight = 100}, bytes);
  const auto outcomes = submit_while_busy(rt, queue, inputs, run);
  ASSERT_EQ(outcomes.size(), inputs.size());

  if (utils::available_parallelism_or(1) >= 2) {
    EXPECT_GE(batches.size(), 2u);
    for (const auto& b : batches) {  // the two heaviest go to different shares
      EXPECT_FALSE(std::ranges::count(b, "aaaaaaaa") && std::ranges::count(b, "bbbbbbb"));
    }
  }
  std::vector<std::string> seen;
  for (const auto& b : batches) seen.insert(seen.end(), b.begin(), b.end());
  std::ranges::sort(seen);
  std::vector<std::string> expected = inputs;
  std::ranges::sort(expected);
  EXPECT_EQ(seen, expected);  // each input in exactly one share
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& batch = *std::ranges::find_if(
        batches, [&](const auto& b) { return std::ranges::count(b, inputs[i]) != 0; });
    if (std::ranges::count(batch, "bad") != 0) {
      ASSERT_FALSE(outcomes[i].has_value()) << inputs[i];
      EXPECT_EQ(outcomes[i].error().to_string(), "task panicked: share failed");
    } else {
      EXPECT_EQ(outcomes[i].value(), inputs[i] + "!");
    }
  }
}

// While every permit is held, an input that arrives goes into a running job of its queue, on a
// processor no job uses, instead of waiting for a permit; the permit is given back once the job
// and what it took in are done.
TEST(BatchQueueTest, ARunningJobTakesInAnInputThatArrivesWhileEveryPermitIsHeld) {
  if (utils::available_parallelism_or(1) < 2) GTEST_SKIP() << "needs an idle processor";
  utils::async::Runtime rt({.inference_threads = 2});
  Queue queue({.max_items = 8, .max_weight = 100}, bytes);
  auto sem = utils::async::Semaphore::create(1);
  std::atomic<bool> first_running{false};
  std::atomic<bool> release_first{false};
  std::mutex mutex;
  std::vector<std::vector<std::string>> batches;
  const auto run = [&](std::vector<std::string>& texts) {
    {
      std::lock_guard lock(mutex);
      batches.push_back(texts);
    }
    if (texts.front() == "first") {
      first_running = true;
      const auto bound = std::chrono::steady_clock::now() + 10s;
      while (!release_first && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    }
    if (texts.front() == "bad") throw std::runtime_error("adopted input failed");
    std::vector<std::string> out;
    for (const std::string& t : texts) out.push_back(t + "!");
    return out;
  };
  rt.block_on([](utils::async::Runtime& r, Queue& q, std::shared_ptr<utils::async::Semaphore> s,
                 std::atomic<bool>& running, std::atomic<bool>& release,
                 decltype(run) runner) -> asio::awaitable<void> {
    auto first = utils::async::spawn(r.executor(), q.submit(s, std::string("first"), runner));
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (!running && std::chrono::steady_clock::now() < bound) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    EXPECT_TRUE(running.load());
    // Served while "first" still holds the only permit.
    EXPECT_EQ((co_await q.submit(s, std::string("second"), runner)).value(), "second!");
    const auto failed = co_await q.submit(s, std::string("bad"), runner);
    EXPECT_FALSE(failed.has_value());
    if (!failed) {
      EXPECT_EQ(failed.error().to_string(), "task panicked: adopted input failed");
    }
    EXPECT_EQ(q.queued(), 0u);
    EXPECT_EQ(s->available(), 0u);
    release = true;
    EXPECT_EQ((*co_await first.join()).value(), "first!");
  }(rt, queue, sem, first_running, release_first, run));
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"first"}, {"second"}, {"bad"}}));
  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (sem->available() != 1 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  EXPECT_EQ(sem->available(), 1u);
}

// A caller cancelled while it waits for a permit leaves the queue: no later batch runs its input.
TEST(BatchQueueTest, ACallerCancelledWhileWaitingLeavesTheQueue) {
  utils::async::Runtime rt({.inference_threads = 2});
  Queue queue;
  Recorder recorder;
  auto sem = utils::async::Semaphore::create(1);
  rt.block_on([](Queue& q, Recorder& rec,
                 std::shared_ptr<utils::async::Semaphore> s) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::optional<utils::async::Permit> held(co_await utils::async::acquire_owned(s));
    asio::cancellation_signal cancel;
    asio::co_spawn(executor, q.submit(s, std::string("gone"), rec.runner()),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (q.queued() < 1 && std::chrono::steady_clock::now() < bound) {
      co_await asio::post(executor, asio::use_awaitable);
    }
    EXPECT_EQ(q.queued(), 1u);
    cancel.emit(asio::cancellation_type::terminal);
    while (q.queued() > 0 && std::chrono::steady_clock::now() < bound) {
      co_await asio::post(executor, asio::use_awaitable);
    }
    EXPECT_EQ(q.queued(), 0u);
    held.reset();
    auto kept = co_await q.submit(s, std::string("kept"), rec.runner());
    EXPECT_EQ(kept.value(), "KEPT");
  }(queue, recorder, sem));
  EXPECT_EQ(recorder.batches, (std::vector<std::vector<std::string>>{{"kept"}}));
  EXPECT_EQ(sem->available(), 1u);
}

}  // namespace
}  // namespace plovrek::signals::concurrency
