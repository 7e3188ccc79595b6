#pragma once

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "signals/concurrency.hpp"
#include "signals/nn/threads.hpp"
#include "utils/async/join_error.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/semaphore.hpp"
#include "utils/async/wait_handler.hpp"

namespace plovrek::signals::concurrency {

// How much one batch may take: at most `max_items` inputs weighing at most `max_weight` in all (a
// text's bytes, say); the input of the caller that runs the batch is taken whatever it weighs.
struct BatchLimits {
  std::size_t max_items = 32;
  std::size_t max_weight = 4096;
};

// The batches of a model's texts: up to 8 texts and 4 KiB of text. Eight short prompts already
// read each weight once for some 200 tokens; more would hold a single-threaded job's callers
// back for little more throughput, and long texts should not wait for each other.
inline constexpr BatchLimits kTextBatch{.max_items = 8, .max_weight = 4096};
inline std::size_t text_bytes(const std::string& text) { return text.size(); }

// Gathers the inputs of one model that wait for an inference permit into one job. A caller
// queues its input and waits for a permit; the caller that gets one takes its own input and
// whatever else is still queued (oldest first, within the limits) and runs them as one batch,
// and a caller whose input another batch took gives its permit back and waits for that batch.
// An idle machine therefore runs a lone input at once; a busy one batches what queued while the
// permits were held. While every permit is held, an input that finds nothing queued is taken into
// a running job of the queue instead, on an inference helper, when a processor is idle: the job's
// permit covers it and is given back when the job and every input it took in are done. Each
// caller gets the output of its own input.
//
// `run_batch(std::vector<In>&)` runs on the inference pool and returns one Out per input, in
// order; when it throws, every input of the batch gets the JoinError. Outputs are delivered from
// the pool thread, so a batch's other callers are served even when the caller that took it has
// gone.
template <class In, class Out>
class BatchQueue {
 public:
  using Outcome = std::expected<Out, utils::async::JoinError>;
  using Weigh = std::size_t (*)(const In&);

  explicit BatchQueue(BatchLimits limits = {}, Weigh weigh = nullptr)
      : limits_(limits), weigh_(weigh) {}
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  template <class RunBatch>
  boost::asio::awaitable<Outcome> submit(boost::asio::thread_pool& pool,
                                         std::shared_ptr<utils::async::Semaphore> semaphore,
                                         In input, RunBatch run_batch) {
    auto slot = std::make_shared<Slot>(std::move(input));
    // Every permit is held and nothing else waits: a running job of this queue takes the input
    // now, on a processor no job uses, rather than have it wait for a permit. Inputs that find
    // others waiting queue behind them, and go together in the next batch.
    if (semaphore && semaphore->available() == 0 && queued() == 0 && adopt(adoption_, slot)) {
      co_return co_await wait(slot);
    }
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(slot);
    }
    // A caller that gives up while it waits for a permit (its request was cancelled) takes its
    // input out of the queue, so no batch spends work on it.
    Unqueue unqueue{this, slot};
    std::optional<utils::async::Permit> permit;
    if (semaphore) {
      utils::async::Permit taken = co_await utils::async::acquire_owned(semaphore);
      permit.emplace(std::move(taken));
    }
    unqueue.slot.reset();
    std::vector<std::shared_ptr<Slot>> batch = take(slot);
    if (batch.empty()) {
      permit.reset();
      co_return co_await wait(slot);
    }
    const std::size_t slots = semaphore ? semaphore->capacity() : 1;
    // The permit goes with the job's state: inputs the job adopts while it runs hold it too, so
    // it is given back when the last of them is done.
    auto state = std::make_shared<Job>(std::move(permit), std::move(run_batch));
    if (semaphore) open(adoption_, state);
    auto job = [weigh = weigh_, batch = std::move(batch), slots, adoption = adoption_,
                state = std::move(state)]() mutable {
      std::vector<In> inputs;
      inputs.reserve(batch.size());
      for (auto& s : batch) inputs.push_back(std::move(s->input));
      std::vector<Outcome> outcomes;
      {
        Close closing{adoption, state};
        outcomes = run_split(state->run, inputs, slots, weigh);
      }
      // `state` stays captured: the permit goes back with the job's captures, after the job has
      // left its JobScope and the lead, so that the caller it wakes finds the lead free.
      for (std::size_t i = 1; i < batch.size(); ++i) complete(*batch[i], std::move(outcomes[i]));
      return std::move(outcomes.front());
    };
    auto joined = co_await run_permitted(pool, std::nullopt, semaphore != nullptr, std::move(job));
    // The job itself never throws: its outcome carries the batch's error.
    if (!joined) co_return std::unexpected(joined.error());
    co_return std::move(*joined);
  }

  // Inputs queued and not yet taken by a batch: the tests' seam to wait, bounded, for callers
  // to queue.
  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

  template <class RunBatch>
  boost::asio::awaitable<Outcome> submit(std::shared_ptr<utils::async::Semaphore> semaphore,
                                         In input, RunBatch run_batch) {
    co_return co_await submit(utils::async::inference_pool(), std::move(semaphore),
                              std::move(input), std::move(run_batch));
  }

 private:
  struct Slot {
    explicit Slot(In in) : input(std::move(in)) {}
    In input;
    std::mutex mutex;
    std::optional<Outcome> outcome;            // guarded by mutex
    utils::async::detail::WaitHandler waiter;  // guarded by mutex
  };

  // A running job as inputs adopted into it see it: its permit and how it runs a batch.
  struct Job {
    template <class RunBatch>
    Job(std::optional<utils::async::Permit> p, RunBatch run_batch)
        : permit(std::move(p)), run(std::move(run_batch)) {}
    std::optional<utils::async::Permit> permit;
    std::function<std::vector<Out>(std::vector<In>&)> run;
  };

  // The jobs of this queue that take inputs in while they run, and the adopted inputs not yet
  // started (so that two callers at once do not both count the same idle processor).
  struct Adoption {
    std::mutex mutex;
    std::vector<std::weak_ptr<Job>> jobs;  // guarded by mutex
    std::size_t starting = 0;              // guarded by mutex
  };

  static void open(const std::shared_ptr<Adoption>& adoption, const std::shared_ptr<Job>& job) {
    std::lock_guard lock(adoption->mutex);
    adoption->jobs.push_back(job);
  }

  // Ends a job's adoption once its own batch is done (or has thrown).
  struct Close {
    std::shared_ptr<Adoption> adoption;
    std::shared_ptr<Job> job;
    ~Close() {
      std::lock_guard lock(adoption->mutex);
      std::erase_if(adoption->jobs, [this](const std::weak_ptr<Job>& j) {
        auto held = j.lock();
        return !held || held == job;
      });
    }
  };

  // Runs `slot`'s input on an inference helper inside a running job of this queue, when there is
  // one and a processor no job uses; false otherwise.
  static bool adopt(const std::shared_ptr<Adoption>& adoption, const std::shared_ptr<Slot>& slot) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(adoption->mutex);
      if (nn::idle_processors() <= adoption->starting) return false;
      for (const auto& j : adoption->jobs) {
        if ((job = j.lock())) break;
      }
      if (!job) return false;
      ++adoption->starting;
    }
    boost::asio::post(utils::async::inference_helper_pool(), [adoption, job, slot]() mutable {
      std::vector<Outcome> outcomes;
      {
        nn::JobScope helper(false);
        {
          std::lock_guard lock(adoption->mutex);
          --adoption->starting;
        }
        std::vector<In> one;
        one.push_back(std::move(slot->input));
        outcomes = run_guarded(job->run, one);
      }
      job.reset();  // the job's permit goes back with its last input
      complete(*slot, std::move(outcomes.front()));
    });
    return true;
  }

  struct Unqueue {
    BatchQueue* queue;
    std::shared_ptr<Slot> slot;  // null once the caller has its permit
    ~Unqueue() {
      if (!slot) return;
      std::lock_guard lock(queue->mutex_);
      std::erase(queue->pending_, slot);
    }
  };

  // `own` and what else is queued, within the limits; empty when another batch took `own`.
  std::vector<std::shared_ptr<Slot>> take(const std::shared_ptr<Slot>& own) {
    std::vector<std::shared_ptr<Slot>> batch;
    std::lock_guard lock(mutex_);
    bool queued = false;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (*it == own) {
        pending_.erase(it);
        queued = true;
        break;
      }
    }
    if (!queued) return batch;
    batch.push_back(own);
    std::size_t weight = weigh_ ? weigh_(own->input) : 0;
    while (!pending_.empty() && batch.size() < limits_.max_items) {
      const std::size_t next = weigh_ ? weigh_(pending_.front()->input) : 0;
      if (weight + next > limits_.max_weight) break;
      weight += next;
      batch.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
    return batch;
  }

  // The batch as one pass, or dealt by weight over nn::shares_for single-threaded shares: the
  // first runs on this thread, the others on the inference helpers at the same time, each a batch
  // of its own (so a share's failure reaches only its inputs).
  template <class RunBatch>
  static std::vector<Outcome> run_split(RunBatch& run_batch, std::vector<In>& inputs,
                                        std::size_t slots, Weigh weigh) {
    const std::size_t shares = nn::shares_for(inputs.size(), slots);
    if (shares <= 1) return run_guarded(run_batch, inputs);
    const std::vector<std::size_t> share_of = deal(inputs, shares, weigh);
    std::vector<std::vector<In>> parts(shares);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      parts[share_of[i]].push_back(std::move(inputs[i]));
    }
    std::vector<std::vector<Outcome>> results(shares);
    std::latch done(static_cast<std::ptrdiff_t>(shares - 1));
    for (std::size_t s = 1; s < shares; ++s) {
      boost::asio::post(utils::async::inference_helper_pool(), [&, s] {
        {
          nn::JobScope helper(false);
          results[s] = run_guarded(run_batch, parts[s]);
        }
        done.count_down();
      });
    }
    results[0] = run_guarded(run_batch, parts[0]);
    done.wait();
    std::vector<std::size_t> next(shares, 0);
    std::vector<Outcome> outcomes;
    outcomes.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      outcomes.push_back(std::move(results[share_of[i]][next[share_of[i]]++]));
    }
    return outcomes;
  }

  // The share of each input: the heaviest first, each to the share that weighs least so far (in
  // input order without a weight).
  static std::vector<std::size_t> deal(const std::vector<In>& inputs, std::size_t shares,
                                       Weigh weigh) {
    std::vector<std::size_t> share_of(inputs.size());
    if (!weigh) {
      for (std::size_t i = 0; i < inputs.size(); ++i) share_of[i] = i % shares;
      return share_of;
    }
    std::vector<std::size_t> order(inputs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return weigh(inputs[a]) > weigh(inputs[b]);
    });
    std::vector<std::size_t> load(shares, 0);
    for (std::size_t i : order) {
      const auto lightest =
          static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
      share_of[i] = lightest;
      load[lightest] += weigh(inputs[i]) + 1;
    }
    return share_of;
  }

  template <class RunBatch>
  static std::vector<Outcome> run_guarded(RunBatch& run_batch, std::vector<In>& inputs) {
    std::vector<Outcome> outcomes;
    outcomes.reserve(inputs.size());
    try {
      std::vector<Out> outputs = run_batch(inputs);
      if (outputs.size() != inputs.size()) {
        throw std::logic_error("batch returned a different number of outputs");
      }
      for (auto& o : outputs) outcomes.emplace_back(std::move(o));
    } catch (...) {
      outcomes.clear();
      const auto error = utils::async::JoinError::from_exception(std::current_exception());
      for (std::size_t i = 0; i < inputs.size(); ++i) outcomes.emplace_back(std::unexpected(error));
    }
    return outcomes;
  }

  static void complete(Slot& slot, Outcome outcome) {
    utils::async::detail::WaitHandler waiter;
    {
      std::lock_guard lock(slot.mutex);
      slot.outcome.emplace(std::move(outcome));
      waiter = std::move(slot.waiter);
    }
    waiter.resume();
  }

  static boost::asio::awaitable<Outcome> wait(std::shared_ptr<Slot> slot) {
    namespace asio = boost::asio;
    auto initiation = [slot](auto handler) {
      utils::async::detail::WaitHandler waiter(std::move(handler));
      {
        std::lock_guard lock(slot->mutex);
        if (!slot->outcome) {
          slot->waiter = std::move(waiter);
          return;
        }
      }
      waiter.resume();
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        std::move(initiation), asio::use_awaitable);
    std::lock_guard lock(slot->mutex);
    co_return std::move(*slot->outcome);
  }

  const BatchLimits limits_;
  const Weigh weigh_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Slot>> pending_;  // guarded by mutex_
  const std::shared_ptr<Adoption> adoption_ = std::make_shared<Adoption>();
};

}  // namespace plovrek::signals::concurrency
