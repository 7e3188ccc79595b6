/*
 * Turns a configured value, an environment variable or the processor count into a permit count,
 * and creates the semaphore that limits inference jobs to it. The sources are tried in that order
 * and the first usable one decides. A number that is too large is clamped, while text that gives
 * no positive number falls through to the processor count.
 */
#include "signals/concurrency.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "utils/env.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"
#include "utils/white_space.hpp"

namespace plovrek::signals::concurrency {

namespace {

inline const utils::log::Logger kLog{"plovrek::signals::concurrency"};

std::size_t fallback(ParallelismProbe probe) {
  // A null probe counts as an unknown processor count. One processor gives 2, three give 3 and
  // sixteen give 4.
  auto cpus = probe ? probe() : std::nullopt;
  if (!cpus) return 2;
  return std::clamp<std::size_t>(*cpus, 2, 4);
}

}  // namespace

std::size_t resolve_inference_concurrency(std::optional<std::size_t> configured,
                                          ParallelismProbe probe) {
  if (configured) return std::clamp<std::size_t>(*configured, 1, kMaxInferenceConcurrency);

  const char* raw = std::getenv(kConcurrencyEnv);
  if (raw == nullptr || !utils::env::is_valid_utf8(raw)) return fallback(probe);
  const std::string_view value(raw);
  auto parsed = utils::env::parse_u64(utils::trim_white_space(value));
  if (!parsed || *parsed == 0) {
    kLog.warn(fmt::format("Ignoring invalid {}={}; using default inference concurrency",
                          kConcurrencyEnv, utils::quote_escaped(value)));
    return fallback(probe);
  }
  // Compared while still 64 bits wide, so a huge value cannot wrap in the cast below.
  if (*parsed > kMaxInferenceConcurrency) {
    kLog.warn(fmt::format("{}={} exceeds the maximum of {}; clamping", kConcurrencyEnv, *parsed,
                          kMaxInferenceConcurrency));
    return kMaxInferenceConcurrency;
  }
  return static_cast<std::size_t>(*parsed);
}

std::shared_ptr<utils::async::Semaphore> build_inference_semaphore(
    std::optional<std::size_t> configured) {
  return build_inference_semaphore_of(resolve_inference_concurrency(configured));
}

std::shared_ptr<utils::async::Semaphore> build_inference_semaphore_of(std::size_t permits) {
  kLog.info(fmt::format("Inference concurrency limit set to {}", permits));
  return utils::async::Semaphore::create(permits);
}

}  // namespace plovrek::signals::concurrency
