// The query text of GET /v1/usage.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "server/routes/usage_window.hpp"

namespace usage = plovrek::server::routes::usage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto query = plovrek::fuzz::as_text(data, size);
  // A fixed today keeps runs reproducible; 739000 is in 2024.
  if (auto window = usage::parse_window_at(query, 739000)) {
    if (const auto* range = std::get_if<usage::Range>(&*window)) {
      (void)usage::day_to_date(range->from);
      (void)usage::day_to_date(range->to);
    }
  }
  return 0;
}
