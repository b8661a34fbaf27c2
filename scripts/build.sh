#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>: release, asan (AddressSanitizer +
# UndefinedBehaviorSanitizer), tsan (ThreadSanitizer, concurrent packages only), debug, or fuzz
# (clang's libFuzzer binaries of the fuzz targets, with ASan and UBSan: build them with
# `scripts/build.sh fuzz --target qv_fuzzers`, run one with build/fuzz/<dir>/qv_<name>_fuzz
# <corpus folder>).
# Compiler warnings in our code are errors in every flavour but release, which shows them and goes
# on: it is the build a user runs, and it must not stop on a warning another compiler gives.
# Usage: scripts/build.sh FLAVOUR [extra cmake --build arguments]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
flavour="${1:?usage: scripts/build.sh release|asan|tsan|debug|fuzz}"
shift || true
# The sanitizer builds exist to run the tests. -Og compiles them in well under half the time of
# -O2 (Boost.Beast's templates alone took minutes per file there) and runs them as fast; -g1
# keeps what the sanitizers' reports need: functions and lines, inlined frames included.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG"
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG")
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DQV_WERROR=OFF) ;;
  asan)    args=("${sanitized[@]}" -DQV_SANITIZE=ON -DQV_WERROR=ON) ;;
  tsan)    args=("${sanitized[@]}" -DQV_TSAN=ON -DQV_BENCHMARKS=OFF -DQV_WERROR=ON) ;;
  debug)   args=(-DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON) ;;
  fuzz)    export CC=clang-14 CXX=clang++-14
           args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=ON -DQV_FUZZ=ON -DQV_BENCHMARKS=OFF -DQV_WERROR=ON
                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG") ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
dir="$ROOT/build/$flavour"
echo "build: configuring $flavour in $dir" >&2
cmake -S "$ROOT" -B "$dir" -G Ninja "${args[@]}" >/dev/null
echo "build: building $flavour (each line counts the steps: [done/total])" >&2
cmake --build "$dir" "$@"
