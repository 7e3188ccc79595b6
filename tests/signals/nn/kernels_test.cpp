/*
 * Checks the kernel tables that this processor can run against two references. The elementwise,
 * normalising and softmax kernels run on copies of one seeded input, first through the baseline
 * table and then through each runnable one, and the two results are compared. Attention is instead
 * compared with a softmax and weighted sum written out here in double precision. Tables are
 * reached through for_isa, so a failure can name the instruction set that caused it.
 */
#include "signals/nn/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace plovrek::signals::nn::kernels {
namespace {

// The generator is seeded anew on each call, so a seed fixes the numbers and different seeds give
// unrelated inputs. `scale` is the standard deviation.
std::vector<float> random_values(std::size_t n, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

// The tolerance is absolute near zero and relative for large values: at 2e-6, a wanted 0 allows
// 2e-6 and a wanted 9 allows 2e-5. A failed ASSERT leaves only this function, so the caller goes
// on with its next case.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tolerance,
                  const char* what, Isa isa) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tolerance * (1.0f + std::abs(want[i])))
        << what << " on " << isa_name(isa) << " at " << i;
  }
}

TEST(Kernels, TheWidestRunnableSetIsActive) {
  const auto isas = runnable_isas();
  ASSERT_FALSE(isas.empty());
  // The list must run from the baseline to the widest set, as the next check takes its last entry
  // for the active one.
  EXPECT_EQ(isas.front(), Isa::Baseline);
  EXPECT_EQ(active_isa(), isas.back());
  // Addresses are compared: active() must hand out the very table that for_isa returns, not an
  // equal copy.
  EXPECT_EQ(&active(), for_isa(active_isa()));
  for (Isa isa : isas) EXPECT_NE(for_isa(isa), nullptr) << isa_name(isa);
}

// Every set this processor runs gives the baseline's results within float rounding, on widths
// that leave a remainder after every packet size.
TEST(Kernels, EverySetMatchesTheBaseline) {
  const KernelTable& base = *for_isa(Isa::Baseline);
  // 389 leaves 1 after packets of 4 and 5 after packets of 8, 16 or 32. The flat size, 37 * 389 =
  // 14393, is odd too, so the kernels that ignore rows also meet a remainder.
  constexpr std::size_t kRows = 37, kWidth = 389;
  const auto x = random_values(kRows * kWidth, 1, 3.0f);
  const auto y = random_values(kRows * kWidth, 2, 1.0f);
  const auto row = random_values(kWidth, 3, 1.0f);
  auto mask = random_values(kRows * kWidth, 4, 1.0f);
  // An additive mask: 0 keeps a score, the lowest float drives its share to exactly 0. About 31%
  // of the draws pass 0.5, so rows mix masked and free keys. The value is finite, so subtracting a
  // maximum cannot give NaN as two infinities would.
  for (float& m : mask) m = m > 0.5f ? std::numeric_limits<float>::lowest() : 0.0f;

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; kRows and
    // kWidth are constants they can use without a capture.
    void (*run)(const KernelTable&, std::vector<float>&, const std::vector<float>& y,
                const std::vector<float>& row, const std::vector<float>& mask);
  };
  const Case cases[] = {
      {"add_bias", [](const KernelTable& k, auto& v, auto&, auto& r,
                      auto&) { k.add_bias(v.data(), kRows, kWidth, r.data()); }},
      {"add", [](const KernelTable& k, auto& v, auto& y, auto&,
                 auto&) { k.add(v.data(), y.data(), v.size()); }},
      {"layer_norm",
       [](const KernelTable& k, auto& v, auto&, auto& r, auto&) {
         k.layer_norm(v.data(), kRows, kWidth, r.data(), r.data(), 1e-12f);
       }},
      {"layer_norm without bias",
       [](const KernelTable& k, auto& v, auto&, auto& r, auto&) {
         k.layer_norm(v.data(), kRows, kWidth, r.data(), nullptr, 1e-5f);
       }},
      {"gelu_erf",
       [](const KernelTable& k, auto& v, auto&, auto&, auto&) { k.gelu_erf(v.data(), v.size()); }},
      {"gelu_tanh",
       [](const KernelTable& k, auto& v, auto&, auto&, auto&) { k.gelu_tanh(v.data(), v.size()); }},
      {"relu",
       [](const KernelTable& k, auto& v, auto&, auto&, auto&) { k.relu(v.data(), v.size()); }},
      {"gelu_gate",
       [](const KernelTable& k, auto& v, auto& y, auto&, auto&) {
         // This kernel writes to a separate output, which is copied back to v because the
         // comparison looks there.
         std::vector<float> out(v.size());
         k.gelu_gate(v.data(), y.data(), v.size(), out.data());
         v = out;
       }},
      {"softmax", [](const KernelTable& k, auto& v, auto&, auto&,
                     auto&) { k.softmax_rows(v.data(), kRows, kWidth, nullptr, 0); }},
      {"softmax under one mask row",
       [](const KernelTable& k, auto& v, auto&, auto&, auto& m) {
         // A stride of 0 puts the first mask row under each of the 37 score rows. The next case
         // passes kWidth, so row r reads the mask from element r * 389.
         k.softmax_rows(v.data(), kRows, kWidth, m.data(), 0);
       }},
      {"softmax under a mask per row",
       [](const KernelTable& k, auto& v, auto&, auto&, auto& m) {
         k.softmax_rows(v.data(), kRows, kWidth, m.data(), kWidth);
       }},
  };
  for (Isa isa : runnable_isas()) {
    const KernelTable& table = *for_isa(isa);
    for (const Case& c : cases) {
      // The kernels overwrite their input, so each run needs its own copy of x.
      std::vector<float> want = x, got = x;
      c.run(base, want, y, row, mask);
      c.run(table, got, y, row, mask);
      expect_close(got, want, 2e-6f, c.name, isa);
      // The name selects this extra check, so a new softmax case must keep the prefix. Closeness
      // alone would accept a share of 1e-7 where the baseline gives 0.
      if (std::string_view(c.name).starts_with("softmax")) {
        for (std::size_t i = 0; i < got.size(); ++i) {
          // Masked keys and far-off scores are exactly 0 in every set.
          ASSERT_EQ(got[i] == 0.0f, want[i] == 0.0f) << c.name << " " << isa_name(isa) << i;
          ASSERT_NE(std::fpclassify(got[i]), FP_SUBNORMAL);
        }
      }
    }
  }
}

// Every set's attention gives the exact form's result (in double precision): heads of widths
// with and without a remainder after the vector width, key counts short of and past the
// padding, column slices of wider rows, every kind of mask, and query ranges that start and
// end inside a block.
TEST(Kernels, AttentionMatchesTheExactForm) {
  struct Case {
    // `stride` is the distance between rows in floats. It must be at least d + 2, since the head
    // starts at column 2; 8 in 10 and 48 in 50 fill the row exactly.
    std::size_t length, d, stride;
    int mask;  // 0 none, 1 one row for all queries, 2 a row per query
    // The query range is half open: 3 and 29 ask for rows 3 to 28.
    std::size_t first, last;
  };
  const Case cases[] = {{128, 32, 96, 1, 0, 128},
                        {37, 64, 200, 2, 3, 29},
                        {5, 8, 10, 0, 0, 5},
                        {70, 48, 50, 2, 0, 70},
                        {17, 20, 64, 1, 9, 17}};
  constexpr float kMasked = std::numeric_limits<float>::lowest();
  for (const Case& c : cases) {
    const auto q = random_values(c.length * c.stride, 5, 1.0f);
    const auto k = random_values(c.length * c.stride, 6, 1.0f);
    const auto v = random_values(c.length * c.stride, 7, 1.0f);
    const auto draw = random_values(c.length * c.length, 8, 1.0f);
    std::vector<float> bias(c.mask == 2 ? c.length * c.length : c.length, 0.0f);
    for (std::size_t i = 0; i < bias.size(); ++i) {
      // Key 0 stays free in each mask row, so no query is left with all its keys masked.
      if (draw[i] > 0.8f && i % c.length != 0) bias[i] = kMasked;
    }
    const std::size_t bias_stride = c.mask == 2 ? c.length : 0;
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
    // The exact form, on the head in the columns after the first two.
    constexpr std::size_t kOffset = 2;
    std::vector<double> want(c.length * c.d, 0.0);
    for (std::size_t i = c.first; i < c.last; ++i) {
      std::vector<double> shares(c.length);
      double max = -std::numeric_limits<double>::infinity();
      for (std::size_t j = 0; j < c.length; ++j) {
        double dot = 0.0;
        for (std::size_t x = 0; x < c.d; ++x) {
          // Widening one factor first makes the product and the sum double.
          dot += double{q[i * c.stride + kOffset + x]} * k[j * c.stride + kOffset + x];
        }
        // A masked score is near -3.4e38, and its exp below is exactly 0.
        shares[j] = dot * scale + (c.mask == 0 ? 0.0 : bias[i * bias_stride + j]);
        max = std::max(max, shares[j]);
      }
      double total = 0.0;
      // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and total
      // is at least 1. The assignment also replaces the score with its unnormalised share.
      for (double& s : shares) total += s = std::exp(s - max);
      for (std::size_t j = 0; j < c.length; ++j) {
        for (std::size_t x = 0; x < c.d; ++x) {
          want[i * c.d + x] += shares[j] / total * v[j * c.stride + kOffset + x];
        }
      }
    }
    for (Isa isa : runnable_isas()) {
      // The -1 marks rows outside the query range, which the kernel must leave untouched.
      std::vector<float> context(c.length * c.d, -1.0f);
      std::vector<float> scratch(attention_scratch(c.length, c.d));
      // The inputs are wide rows entered at column 2, while context is packed with d floats per
      // row. A kernel that mixed up the two strides would read or write the wrong columns.
      const AttentionHead head{q.data() + kOffset,
                               k.data() + kOffset,
                               v.data() + kOffset,
                               context.data(),
                               c.stride,
                               c.stride,
                               c.stride,
                               c.d,
                               c.length,
                               c.d,
                               scale,
                               c.mask == 0 ? nullptr : bias.data(),
                               bias_stride};
      for_isa(isa)->attention(head, c.first, c.last, scratch.data());
      for (std::size_t i = 0; i < c.length; ++i) {
        for (std::size_t x = 0; x < c.d; ++x) {
          const float got = context[i * c.d + x];
          if (i < c.first || i >= c.last) {
            ASSERT_EQ(got, -1.0f) << "row " << i << " outside the range, " << isa_name(isa);
          } else {
            ASSERT_NEAR(got, want[i * c.d + x], 2e-6) << c.length << "x" << c.d << " row " << i
                                                      << " column " << x << " on " << isa_name(isa);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace plovrek::signals::nn::kernels
