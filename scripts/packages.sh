# Debian packages of plovrek and the function that installs them; sourced by setup.sh and test.sh.

# What building and running the server need.
RUNTIME_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates curl
  libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libyaml-dev libsqlite3-dev libsqlitecpp-dev libjemalloc-dev libcli11-dev libspdlog-dev
  libfmt-dev libpcre2-dev libonig-dev libicu-dev libeigen3-dev libopenblas-openmp-dev
  libzip-dev libcld2-dev libhowardhinnant-date-dev libdnnl-dev
)

# What only the tests, the fuzz targets and the benchmarks need.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev wrk nginx-light haproxy clang-19 libclang-rt-19-dev lld
  python3 python3-numpy tmux
)

# What the test and fuzz builds add to their configuration: debug information as line tables only
# (what a sanitizer's report shows), lld, which links a test binary several times faster, and
# executables that are not position-independent: a sanitized binary holds millions of pointers to
# the sanitizers' data, which a position-independent one relocates at every start (half of the
# second each of the suite's thousand test processes takes to start).
TEST_BUILD_FLAGS=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
  "-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -no-pie")

# Installs the packages of the given list that are missing. No package may start a system
# service while it installs (nginx would otherwise take port 80): a policy-rc.d that refuses
# every start is in place for the install and removed afterwards, unless one was there before.
install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0

  local sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  local policy=/usr/sbin/policy-rc.d own_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" > /dev/null
    $sudo chmod 755 "$policy"
    own_policy=1
  fi
  local status=0
  export DEBIAN_FRONTEND=noninteractive
  # Another apt (a boot-time upgrade on a fresh machine, say) may hold the lock: wait for it.
  local wait_lock=(-o DPkg::Lock::Timeout=900)
  { $sudo apt-get "${wait_lock[@]}" update &&
    $sudo apt-get "${wait_lock[@]}" install -y --no-install-recommends "${missing[@]}"; } ||
    status=$?
  if ((own_policy)); then $sudo rm -f "$policy"; fi
  return $status
}
