#!/usr/bin/env bash
# Installs the dependencies, builds every package with AddressSanitizer + UBSan (and the
# concurrent packages with ThreadSanitizer), starts the services the tests use and runs every
# test and benchmark with ctest. Exits non-zero on any failure.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh" asan -j "$jobs"
"$ROOT/scripts/build.sh" tsan -j "$jobs" --target qv_tests

export QV_REQUIRE_SERVICES=1
# Pictures the tests take (screenshots of windows, rendered frames) are kept here for looking at.
export QV_ARTIFACTS_DIR="${QV_ARTIFACTS_DIR:-$ROOT/build/artifacts}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp"
rc=0
# Tests of the real sound server share one server, so they run one at a time.
"$ROOT/scripts/with-services.sh" bash -c '
  set -u; rc=0
  cd "$1/build/asan" && { ctest --output-on-failure -j "$2" -E SoundServer || rc=1; ctest --output-on-failure -R SoundServer || rc=1; }
  cd "$1/build/tsan" && { ctest --output-on-failure -j "$2" -E SoundServer || rc=1; }
  exit $rc' _ "$ROOT" "$jobs" || rc=1
if [ "$rc" -eq 0 ]; then echo "all tests passed"; else echo "some tests failed" >&2; fi
exit $rc
