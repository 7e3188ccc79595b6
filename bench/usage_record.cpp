// Cost of accounting one answered request in the usage store, the step every chat request ends
// with: one user alone, and several threads recording for their own users or for one shared user.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "usage/store.hpp"

namespace {

using plovrek::usage::AnonymousQuotaPolicy;
using plovrek::usage::QuotaPeriod;
using plovrek::usage::RequestCost;
using plovrek::usage::TokenUsage;
using plovrek::usage::UsageStore;

std::shared_ptr<UsageStore> shared_store() {
  static auto store = UsageStore::with_policy(QuotaPeriod::Monthly, AnonymousQuotaPolicy::Exempt);
  return store;
}

void RecordOwnUser(benchmark::State& state) {
  auto store = shared_store();
  const std::string user = "user-" + std::to_string(state.thread_index());
  const TokenUsage usage{200, 0, 50, 0};
  const RequestCost cost{"USD", 0.0003, 0.0, 0.0003};
  for (auto _ : state) store->record(user, "small", usage, 0.0001, 0.25, cost, "default");
}
BENCHMARK(RecordOwnUser)->ThreadRange(1, 4)->UseRealTime();

void RecordSharedUser(benchmark::State& state) {
  auto store = shared_store();
  const TokenUsage usage{200, 0, 50, 0};
  const RequestCost cost{"USD", 0.0003, 0.0, 0.0003};
  for (auto _ : state) store->record("shared", "small", usage, 0.0001, 0.25, cost, "default");
}
BENCHMARK(RecordSharedUser)->ThreadRange(1, 4)->UseRealTime();

void OverQuota(benchmark::State& state) {
  auto store = shared_store();
  store->user("checked");
  for (auto _ : state) benchmark::DoNotOptimize(store->over_quota("checked"));
}
BENCHMARK(OverQuota);

}  // namespace

BENCHMARK_MAIN();
