#include "signals/nn/ops.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace plovrek::signals::nn {
namespace {

bool has_subnormal(const std::vector<float>& values) {
  for (float v : values) {
    if (std::fpclassify(v) == FP_SUBNORMAL) return true;
  }
  return false;
}

TEST(EncoderOps, SoftmaxGivesMaskedKeysExactlyZero) {
  constexpr float kMasked = std::numeric_limits<float>::lowest();
  struct Case {
    std::vector<float> row;
    std::vector<bool> zero;  // positions that must come out exactly 0
  };
  const Case cases[] = {
      {{0.5f, kMasked, 1.5f, kMasked, kMasked}, {false, true, false, true, true}},
      // Far below the maximum without a mask: exp would give a subnormal.
      {{10.0f, -80.0f, -95.0f, 9.0f}, {false, true, true, false}},
      // A masked key on top of a score, as the attention adds the key bias.
      {{3.0f, 2.0f + kMasked, -1.0f}, {false, true, false}},
      // Every key masked: no maximum to stand out, all equal.
      {{kMasked, kMasked}, {false, false}},
  };
  for (const Case& c : cases) {
    std::vector<float> row = c.row;
    ops::softmax_rows(row.data(), 1, row.size());
    EXPECT_FALSE(has_subnormal(row));
    double max = -std::numeric_limits<double>::infinity();
    for (float v : c.row) max = std::max(max, static_cast<double>(v));
    double total = 0;
    for (float v : c.row) total += std::exp(static_cast<double>(v) - max);
    double sum = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
      sum += row[i];
      if (c.zero[i]) {
        EXPECT_EQ(row[i], 0.0f) << i;
      } else {
        EXPECT_NEAR(row[i], std::exp(static_cast<double>(c.row[i]) - max) / total, 1e-6) << i;
      }
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
  }
}

TEST(EncoderOps, VectorisedGeluMatchesTheErfForm) {
  std::vector<float> x, gate;
  for (int i = -1000; i <= 1000; ++i) {
    x.push_back(static_cast<float>(i) / 100.0f);
    gate.push_back(0.5f + static_cast<float>(i % 7));
  }
  std::vector<float> activated = x;
  ops::activate(Activation::GeluErf, activated.data(), activated.size());
  std::vector<float> gated(x.size());
  ops::gelu_gate(x.data(), gate.data(), x.size(), gated.data());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    const double want = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
    EXPECT_NEAR(activated[i], want, 1e-6) << v;
    EXPECT_EQ(activated[i], ops::gelu_erf(x[i])) << v;
    EXPECT_NEAR(gated[i], want * gate[i], 1e-5) << v;
  }
}

TEST(EncoderOps, ProductSplitAcrossTheTeamMatchesOneThread) {
  // Large enough to be split, with a column count that is not a multiple of the split block.
  constexpr std::size_t kRows = 70, kIn = 200, kOut = 333;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> x(kRows * kIn), w(kOut * kIn), b(kOut);
  for (float& v : x) v = uniform(rng);
  for (float& v : w) v = uniform(rng);
  for (float& v : b) v = uniform(rng);
  std::vector<float> split(kRows * kOut), single(kRows * kOut);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  ops::linear(x.data(), kRows, kIn, w, b, kOut, split.data());
  omp_set_num_threads(1);
  ops::linear(x.data(), kRows, kIn, w, b, kOut, single.data());
  omp_set_num_threads(saved);
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t o = 0; o < kOut; ++o) {
      double want = b[o];
      for (std::size_t i = 0; i < kIn; ++i) want += double{x[r * kIn + i]} * w[o * kIn + i];
      EXPECT_NEAR(split[r * kOut + o], want, 1e-3) << r << "," << o;
      EXPECT_NEAR(split[r * kOut + o], single[r * kOut + o], 1e-4) << r << "," << o;
    }
  }
}

// A local attention that scores only the keys within its window of each query gives what the
// full attention gives under the same band mask, on one thread and on a team, for windows
// narrower than a piece of queries, wider, and wider than the sequence.
TEST(EncoderOps, BandedAttentionEqualsTheMaskedFullOne) {
  constexpr std::size_t kLength = 150, kHeads = 2, kD = 16, kWidth = kHeads * kD;
  constexpr std::size_t kStride = 3 * kWidth;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> qkv(kLength * kStride);
  for (float& v : qkv) v = uniform(rng);
  const int saved = omp_get_max_threads();
  for (std::size_t window : {1u, 8u, 13u, 64u, 200u}) {
    // The band, and the last 10 keys padded.
    std::vector<float> bias(kLength * kLength, 0.0f);
    for (std::size_t i = 0; i < kLength; ++i) {
      for (std::size_t j = 0; j < kLength; ++j) {
        const std::size_t distance = i > j ? i - j : j - i;
        if (distance > window || j >= kLength - 10)
          bias[i * kLength + j] = std::numeric_limits<float>::lowest();
      }
    }
    ops::Attention a{qkv.data(),
                     qkv.data() + kWidth,
                     qkv.data() + 2 * kWidth,
                     kStride,
                     1,
                     kLength,
                     kHeads,
                     kD,
                     bias.data(),
                     0,
                     kLength,
                     0};
    std::vector<float> full(kLength * kWidth), banded(full.size()), banded_team(full.size());
    omp_set_num_threads(1);
    ops::attention(a, full.data());
    a.window = window;
    ops::attention(a, banded.data());
    omp_set_num_threads(4);
    ops::attention(a, banded_team.data());
    omp_set_num_threads(saved);
    // A padded query's window may hold no key at all; such rows are not read.
    for (std::size_t i = 0; i < (kLength - 10) * kWidth; ++i) {
      ASSERT_NEAR(banded[i], full[i], 1e-5f) << "window " << window << " at " << i;
      ASSERT_EQ(banded_team[i], banded[i]) << "window " << window << " at " << i;
    }
  }
}

// Attention over a batch: each sequence and head reads its own columns and key mask, and a team
// that splits the heads' queries gives one thread's results exactly.
TEST(EncoderOps, AttentionOverABatchMatchesTheExactFormOnATeam) {
  constexpr std::size_t kSequences = 2, kLength = 70, kHeads = 4, kD = 16, kWidth = kHeads * kD;
  constexpr std::size_t kStride = 3 * kWidth;  // q, k and v side by side in one row
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> qkv(kSequences * kLength * kStride);
  for (float& v : qkv) v = uniform(rng);
  // Sequence 0 sees every key, sequence 1 the first 50 (padding after).
  std::vector<float> key_bias(kSequences * kLength, 0.0f);
  for (std::size_t j = 50; j < kLength; ++j) {
    key_bias[kLength + j] = std::numeric_limits<float>::lowest();
  }
  const ops::Attention attention{qkv.data(),
                                 qkv.data() + kWidth,
                                 qkv.data() + 2 * kWidth,
                                 kStride,
                                 kSequences,
                                 kLength,
                                 kHeads,
                                 kD,
                                 key_bias.data(),
                                 kLength,
                                 0,
                                 0};
  std::vector<float> team(kSequences * kLength * kWidth), single(team.size());
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  ops::attention(attention, team.data());
  omp_set_num_threads(1);
  ops::attention(attention, single.data());
  omp_set_num_threads(saved);
  EXPECT_EQ(team, single);
  const auto at = [&](std::size_t b, std::size_t row, std::size_t part, std::size_t head,
                      std::size_t x) {
    return double{qkv[(b * kLength + row) * kStride + part * kWidth + head * kD + x]};
  };
  for (std::size_t b = 0; b < kSequences; ++b) {
    const std::size_t keys = b == 0 ? kLength : 50;
    for (std::size_t head = 0; head < kHeads; ++head) {
      for (std::size_t i = 0; i < kLength; i += 23) {
        std::vector<double> shares(keys);
        double total = 0.0;
        for (std::size_t j = 0; j < keys; ++j) {
          double dot = 0.0;
          for (std::size_t x = 0; x < kD; ++x) dot += at(b, i, 0, head, x) * at(b, j, 1, head, x);
          total += shares[j] = std::exp(dot / std::sqrt(double{kD}));
        }
        for (std::size_t x = 0; x < kD; ++x) {
          double want = 0.0;
          for (std::size_t j = 0; j < keys; ++j) want += shares[j] / total * at(b, j, 2, head, x);
          EXPECT_NEAR(single[(b * kLength + i) * kWidth + head * kD + x], want, 2e-6)
              << b << " " << head << " " << i << " " << x;
        }
      }
    }
  }
}

}  // namespace
}  // namespace plovrek::signals::nn
