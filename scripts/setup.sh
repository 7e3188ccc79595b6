#!/usr/bin/env bash
# Installs the Debian packages plovrek needs and builds the release binary build/plovrek.
#   scripts/setup.sh               what building and running need
#   scripts/setup.sh --with-tests  also what the tests and benchmarks need (scripts/test.sh
#                                  installs those by itself on first use)
# Safe to run again: installed packages are skipped and the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

install_packages "${RUNTIME_PACKAGES[@]}"
if [[ ${1:-} == --with-tests ]]; then install_packages "${TEST_PACKAGES[@]}"; fi

# The compiler cache lives outside the clone so later clones on this machine reuse it.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/plovrek-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# PLOVREK_WERROR=ON (set by CI) turns every compiler warning into an error.
# PLOVREK_UNITY compiles the files in batches, a third of the CPU time of one file at a time.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLOVREK_TESTS=OFF -DPLOVREK_BENCH=OFF \
  -DPLOVREK_WERROR="${PLOVREK_WERROR:-OFF}" -DPLOVREK_UNITY=ON
cmake --build build --target plovrek

# The README's `build/plovrek serve` reads config.yaml from the repository root.
if [[ ! -e config.yaml ]]; then
  PLOVREK_LOG=off build/plovrek prepare
fi
