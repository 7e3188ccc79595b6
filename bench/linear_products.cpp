// The dense products of the local models' layers, one at a time: the rate (GFLOP/s) of every
// product shape of MiniLM, BERT-base and ModernBERT-base at 16, 128 and 512 rows, with and
// without the GELU of the intermediate layer, so a shape or an epilogue that runs below the
// machine's rate shows. Set ONEDNN_MAX_CPU_ISA=AVX2 to see what an AVX2 machine runs,
// ONEDNN_VERBOSE=1 for the primitive each product takes, OMP_NUM_THREADS for the team.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "signals/nn/packed_linear.hpp"
#include "signals/nn/threads.hpp"

namespace {

using plovrek::signals::nn::PackedLinear;

struct Shape {
  const char* name;
  std::size_t in, out;
  bool bias;
  PackedLinear::Epilogue epilogue;
};

constexpr Shape kShapes[] = {
    {"minilm/qkv", 384, 1152, true, PackedLinear::Epilogue::None},
    {"minilm/attention-out", 384, 384, true, PackedLinear::Epilogue::Accumulate},
    {"minilm/intermediate-gelu", 384, 1536, true, PackedLinear::Epilogue::GeluErf},
    {"minilm/intermediate-plain", 384, 1536, true, PackedLinear::Epilogue::None},
    {"minilm/output", 1536, 384, true, PackedLinear::Epilogue::Accumulate},
    {"bert-base/qkv", 768, 2304, true, PackedLinear::Epilogue::None},
    {"bert-base/attention-out", 768, 768, true, PackedLinear::Epilogue::Accumulate},
    {"bert-base/intermediate-gelu", 768, 3072, true, PackedLinear::Epilogue::GeluErf},
    {"bert-base/intermediate-plain", 768, 3072, true, PackedLinear::Epilogue::None},
    {"bert-base/output", 3072, 768, true, PackedLinear::Epilogue::Accumulate},
    {"modernbert/qkv", 768, 2304, false, PackedLinear::Epilogue::None},
    {"modernbert/attention-out", 768, 768, false, PackedLinear::Epilogue::Accumulate},
    {"modernbert/gated-input", 768, 2304, false, PackedLinear::Epilogue::None},
    {"modernbert/output", 1152, 768, false, PackedLinear::Epilogue::Accumulate},
};

std::vector<float> random_values(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<float> values(count);
  for (float& v : values) v = normal(generator);
  return values;
}

void BM_Product(benchmark::State& state, const Shape& shape, std::size_t rows) {
  plovrek::signals::nn::apply_thread_setting();
  const std::vector<float> weight = random_values(shape.in * shape.out, 1);
  const std::vector<float> bias = shape.bias ? random_values(shape.out, 2) : std::vector<float>{};
  const PackedLinear layer(weight, bias, shape.out, shape.in);
  const std::vector<float> x = random_values(rows * shape.in, 3);
  std::vector<float> y(rows * shape.out, 0.0f);
  for (auto _ : state) {
    layer.apply(x.data(), rows, y.data(), shape.epilogue);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  const double flops = 2.0 * static_cast<double>(rows * shape.in * shape.out);
  state.counters["GFLOP/s"] = benchmark::Counter(
      flops * static_cast<double>(state.iterations()) * 1e-9, benchmark::Counter::kIsRate);
  state.counters["packed"] = layer.packed() ? 1 : 0;
  state.counters["omp_threads"] = omp_get_max_threads();
}

void register_products() {
  for (const Shape& shape : kShapes) {
    for (std::size_t rows : {16, 128, 512}) {
      benchmark::RegisterBenchmark(
          (std::string("BM_Product/") + shape.name + "/" + std::to_string(rows)).c_str(),
          [&shape, rows](benchmark::State& state) { BM_Product(state, shape, rows); })
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the server does: a short OpenMP spin unless OMP_WAIT_POLICY or GOMP_SPINCOUNT is set.
  plovrek::signals::nn::restart_with_short_spin(argv);
  register_products();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
