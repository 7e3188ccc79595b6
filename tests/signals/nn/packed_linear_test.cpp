/*
 * Compares PackedLinear with ops::linear, the reference, on seeded random weights and inputs held
 * row by row in flat vectors. It covers single layers of several shapes, parts stacked into one
 * layer with each epilogue, and one layer used by four threads at once. The first two tests change
 * the OpenMP thread count of the main thread, which would carry over into later tests, so they
 * save it first and restore it at the end.
 */
#include "signals/nn/packed_linear.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "signals/nn/ops.hpp"

namespace plovrek::signals::nn {
namespace {

// Seeded on each call: the same seed gives the same numbers, and a longer request starts with the
// values of a shorter one.
std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = uniform(rng);
  return v;
}

// The packed product gives the plain product's results within float rounding, for row counts
// below, at and past the row slice, with and without bias, on one thread and on a team.
TEST(PackedLinear, MatchesThePlainProduct) {
  struct Case {
    std::size_t out, in;
    bool bias;
  };
  // The shapes run from wide to tall. 37 outputs leave a remainder after any even block size, and
  // 2 outputs are fewer than a typical vector holds.
  const Case cases[] = {{384, 384, true}, {96, 1536, true}, {1536, 96, false},
                        {37, 32, true},   {2, 384, false},  {3072, 64, true}};
  const int saved = omp_get_max_threads();
  for (const Case& c : cases) {
    const auto weight = random_values(c.out * c.in, 1);
    // An empty vector stands for no bias, both here and in ops::linear.
    const auto bias = c.bias ? random_values(c.out, 2) : std::vector<float>();
    const PackedLinear layer(weight, bias, c.out, c.in);
#if PLOVREK_HAVE_DNNL
    // A layer that fell back to the plain product would pass the comparison below without testing
    // the packed one.
    ASSERT_TRUE(layer.packed()) << c.out << "x" << c.in;
#endif
    for (int team : {1, 4}) {
      omp_set_num_threads(team);
      for (std::size_t rows : {1u, 37u, 128u, 300u}) {
        const auto x = random_values(rows * c.in, 3);
        std::vector<float> got(rows * c.out), want(rows * c.out);
        layer.apply(x.data(), rows, got.data());
        ops::linear(x.data(), rows, c.in, weight, bias, c.out, want.data());
        // Sums of `in` products in another order: rounding grows with their square root.
        const float tolerance = 4e-6f * std::sqrt(static_cast<float>(c.in));
        for (std::size_t i = 0; i < got.size(); ++i) {
          // For 384 inputs the square root is about 19.6 and the tolerance about 7.8e-5, which
          // then grows with the wanted value.
          ASSERT_NEAR(got[i], want[i], tolerance * (1.0f + std::abs(want[i])))
              << c.out << "x" << c.in << " rows " << rows << " team " << team << " at " << i;
        }
      }
    }
  }
  omp_set_num_threads(saved);
}

// Stacked parts give each part's product in its columns, and every epilogue gives the plain
// product followed by its own kernel, on one thread and on a team.
TEST(PackedLinear, StackedPartsAndEpiloguesMatchThePlainProduct) {
  constexpr std::size_t kIn = 96, kRows = 37;
  // The parts take columns 0 to 63, 64 to 95 and 96 to 159 of the stacked output, 160 in total.
  const std::size_t outs[] = {64, 32, 64};
  std::vector<std::vector<float>> weights, biases;
  std::vector<PackedLinear::Part> parts;
  for (std::size_t p = 0; p < std::size(outs); ++p) {
    weights.push_back(random_values(outs[p] * kIn, 20 + static_cast<unsigned>(p)));
    // The middle part has no bias.
    biases.push_back(p == 1 ? std::vector<float>() : random_values(outs[p], 30));
  }
  // Parts are made in a second pass, once weights and biases have stopped growing and their
  // elements no longer move.
  for (std::size_t p = 0; p < std::size(outs); ++p)
    parts.push_back({weights[p], biases[p], outs[p]});
  const PackedLinear stacked(parts, kIn);
  const std::size_t out = stacked.out();
  ASSERT_EQ(out, 160u);
  const auto x = random_values(kRows * kIn, 40);
  const auto residual = random_values(kRows * out, 41);
  std::vector<float> plain(kRows * out);
  std::size_t column = 0;
  for (std::size_t p = 0; p < std::size(outs); ++p) {
    std::vector<float> y(kRows * outs[p]);
    ops::linear(x.data(), kRows, kIn, weights[p], biases[p], outs[p], y.data());
    for (std::size_t r = 0; r < kRows; ++r) {
      // Row r of a part goes to r * 160 + column: row 2 of the second part starts at 2 * 160 + 64
      // = 384.
      std::copy_n(y.data() + r * outs[p], outs[p], plain.data() + r * out + column);
    }
    column += outs[p];
  }
  using Epilogue = PackedLinear::Epilogue;
  struct Case {
    Epilogue epilogue;
    // Turns the plain product in y into what the epilogue should leave in the output.
    void (*expect)(std::vector<float>& y, const std::vector<float>& residual);
  };
  const Case cases[] = {
      {Epilogue::None, [](auto&, auto&) {}},
      {Epilogue::GeluErf,
       [](auto& y, auto&) { ops::activate(Activation::GeluErf, y.data(), y.size()); }},
      {Epilogue::GeluTanh,
       [](auto& y, auto&) { ops::activate(Activation::GeluTanh, y.data(), y.size()); }},
      {Epilogue::Relu, [](auto& y, auto&) { ops::activate(Activation::Relu, y.data(), y.size()); }},
      {Epilogue::Accumulate, [](auto& y, auto& r) { ops::add(y.data(), r.data(), y.size()); }},
  };
  const int saved = omp_get_max_threads();
  for (const Case& c : cases) {
    std::vector<float> want = plain;
    c.expect(want, residual);
    for (int team : {1, 4}) {
      omp_set_num_threads(team);
      // Accumulate adds the product to what the output already holds, so its buffer starts as the
      // residual. For the other epilogues the buffer starts at zero.
      std::vector<float> got =
          c.epilogue == Epilogue::Accumulate ? residual : std::vector<float>(want.size());
      stacked.apply(x.data(), kRows, got.data(), c.epilogue);
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], 1e-5f * (1.0f + std::abs(want[i])))
            << "epilogue " << static_cast<int>(c.epilogue) << " team " << team << " at " << i;
      }
    }
  }
  omp_set_num_threads(saved);
}

// One layer serves threads that did not make it, several at once, as the inference pool does.
TEST(PackedLinear, ServesManyThreadsAtOnce) {
  constexpr std::size_t kOut = 256, kIn = 512, kRows = 200;
  const auto weight = random_values(kOut * kIn, 4);
  const auto bias = random_values(kOut, 5);
  const PackedLinear layer(weight, bias, kOut, kIn);
  std::vector<std::vector<float>> inputs, wanted;
  // The references are finished before any thread starts, so the threads only read them.
  for (unsigned t = 0; t < 4; ++t) {
    inputs.push_back(random_values(kRows * kIn, 10 + t));
    wanted.emplace_back(kRows * kOut);
    ops::linear(inputs[t].data(), kRows, kIn, weight, bias, kOut, wanted[t].data());
  }
  // One counter per thread, so no two threads write the same element and no lock is needed.
  std::vector<std::size_t> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      // The setting belongs to the calling thread, so each thread makes it for itself. With one
      // OpenMP thread each, the layer is shared by exactly these four threads.
      omp_set_num_threads(1);
      std::vector<float> got(kRows * kOut);
      // Repeating the product makes it likely that the calls overlap in time.
      for (int round = 0; round < 20; ++round) {
        layer.apply(inputs[t].data(), kRows, got.data());
        for (std::size_t i = 0; i < got.size(); ++i) {
          if (std::abs(got[i] - wanted[t][i]) > 1e-3f) ++mismatches[t];
        }
      }
    });
  }
  // The counters may be read only after the joins.
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0u) << "thread " << t;
}

}  // namespace
}  // namespace plovrek::signals::nn
