#!/usr/bin/env bash
# Installs the Debian packages plovrek needs and builds the release binary in build/.
# Safe to run again: apt skips what is installed and the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libyaml-dev libsqlite3-dev libsqlitecpp-dev libjemalloc-dev libcli11-dev libspdlog-dev
  libfmt-dev libpcre2-dev libonig-dev libicu-dev libeigen3-dev libopenblas-openmp-dev
  libzip-dev libcld2-dev libhowardhinnant-date-dev libgtest-dev libgmock-dev
  libbenchmark-dev wrk nginx-light clang libclang-rt-14-dev clang-19 libclang-rt-19-dev python3
  python3-numpy tmux curl
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The compiler cache lives outside the clone so later clones on this machine reuse it.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/plovrek-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLOVREK_TESTS=OFF -DPLOVREK_BENCH=ON
cmake --build build --target plovrek embedding_throughput

# The README's `build/plovrek serve` reads config.yaml from the repository root.
if [[ ! -e config.yaml ]]; then
  PLOVREK_LOG=off build/plovrek prepare
fi
