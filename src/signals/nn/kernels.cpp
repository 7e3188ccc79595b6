/*
 * Picks, at run time, which instruction set's kernel table to use. The processor is probed once
 * into a list ordered from narrowest to widest; the active set is its last entry, and lookups of a
 * particular set go through the same list, so a table is handed out only if this processor can run
 * it.
 */
#include "signals/nn/kernels.hpp"

#include <array>

namespace plovrek::signals::nn::kernels {

// Each set's table, defined in its kernels_<isa>.cpp.
namespace baseline {
const KernelTable& table();
}
#if defined(__x86_64__)
namespace avx2 {
const KernelTable& table();
}
namespace avx512 {
const KernelTable& table();
}
#endif

namespace {

bool runs(Isa isa) {
  switch (isa) {
    case Isa::Baseline:
      return true;
#if defined(__x86_64__)
    // The checks include the operating system's support for the wider registers' state.
    case Isa::Avx2:
      return __builtin_cpu_supports("x86-64-v3");
    case Isa::Avx512:
      return __builtin_cpu_supports("x86-64-v4");
#else
    // On other architectures these sets have no tables, so they must never count as runnable.
    case Isa::Avx2:
    case Isa::Avx512:
      return false;
#endif
  }
  return false;
}

const KernelTable& table_of(Isa isa) {
#if defined(__x86_64__)
  if (isa == Isa::Avx512) return avx512::table();
  if (isa == Isa::Avx2) return avx2::table();
#endif
  (void)isa;
  return baseline::table();
}

struct Runnable {
  std::array<Isa, 3> isas{};
  std::size_t count = 0;
};

// The static local makes the probe run once, even when threads arrive together.
const Runnable& runnable() {
  static const Runnable found = [] {
    __builtin_cpu_init();
    Runnable r;
    // The order matters: active_isa takes the last entry as the widest.
    for (Isa isa : {Isa::Baseline, Isa::Avx2, Isa::Avx512}) {
      if (runs(isa)) r.isas[r.count++] = isa;
    }
    return r;
  }();
  return found;
}

}  // namespace

std::string_view isa_name(Isa isa) {
  switch (isa) {
    case Isa::Baseline:
      return "baseline";
    case Isa::Avx2:
      return "avx2";
    case Isa::Avx512:
      return "avx512";
  }
  return "baseline";
}

Isa active_isa() {
  const Runnable& r = runnable();
  // Baseline always runs, so count is at least 1 and the index cannot wrap.
  return r.isas[r.count - 1];
}

const KernelTable& active() {
  static const KernelTable& chosen = table_of(active_isa());
  return chosen;
}

const KernelTable* for_isa(Isa isa) {
  // The check must precede table_of, which answers with the baseline table for a set that was not
  // built.
  for (Isa runnable_isa : runnable_isas()) {
    if (runnable_isa == isa) return &table_of(isa);
  }
  return nullptr;
}

std::span<const Isa> runnable_isas() {
  const Runnable& r = runnable();
  return {r.isas.data(), r.count};
}

}  // namespace plovrek::signals::nn::kernels
