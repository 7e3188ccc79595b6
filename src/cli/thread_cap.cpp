/*
 * Turns an environment variable into a thread limit for OpenMP, setting both the pool's own
 * variable and the runtime that is already loaded. A setting that is absent, invalid or overridden
 * returns early and leaves both untouched.
 */
#include "cli/thread_cap.hpp"

#include <fmt/format.h>
#include <omp.h>

#include <cstdlib>
#include <string>

#include "utils/env.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"

namespace plovrek::cli {

namespace {

const utils::log::Logger kThreadCapLog{"plovrek"};
constexpr const char* kVar = "PLOVREK_INFERENCE_THREADS";
constexpr const char* kPoolVar = "OMP_NUM_THREADS";

}  // namespace

void apply_inference_thread_cap() {
  auto raw = utils::env::get(kVar);
  if (!raw) return;
  auto value = utils::env::parse_u64_trimmed(*raw);
  if (!value || *value == 0) {
    kThreadCapLog.warn(fmt::format("Ignoring invalid {}={}", kVar, utils::quote_escaped(*raw)));
    return;
  }
  // Checked after the value is parsed, so an invalid cap is warned about even when the pool
  // variable would override it.
  if (utils::env::is_set(kPoolVar)) {
    kThreadCapLog.info(fmt::format("{} already set; ignoring {}", kPoolVar, kVar));
    return;
  }
  std::string text = std::to_string(*value);
  ::setenv(kPoolVar, text.c_str(), 1);
  // libgomp reads OMP_NUM_THREADS once when it loads, so the variable alone is too late.
  int threads =
      *value > static_cast<std::uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(*value);
  // Only this call is clamped: 3000000000 becomes 2147483647 here, while the variable and the log
  // line keep the full number.
  omp_set_num_threads(threads);
  kThreadCapLog.info(fmt::format("Inference thread cap set to {} ({})", *value, kPoolVar));
}

}  // namespace plovrek::cli
