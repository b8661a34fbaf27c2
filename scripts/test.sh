#!/usr/bin/env bash
# Installs the dependencies, builds every package with AddressSanitizer + UBSan (and the
# concurrent packages with ThreadSanitizer, beside the former and its tests), starts the
# services the tests use and runs every test and benchmark with ctest. Exits non-zero on any
# failure.
# Usage: scripts/test.sh [-j N]
# -j N (or --jobs N, or CMAKE_BUILD_PARALLEL_LEVEL=N in the environment) sets how many build jobs
# and tests run at once; the default is one per processor.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
while [ $# -gt 0 ]; do
  case "$1" in
    -j|--jobs) jobs="${2:?test.sh: $1 needs a number}"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    --jobs=*) jobs="${1#--jobs=}"; shift ;;
    *) echo "usage: scripts/test.sh [-j N]" >&2; exit 2 ;;
  esac
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "test.sh: the job count must be a positive number, not \"$jobs\"" >&2; exit 2; }
"$ROOT/scripts/install-deps.sh"

# Each phase's output is also kept in a log, so that the failures can be repeated at the end, where
# a reader of only the last lines of the output sees them.
logs="$(mktemp -d "${TMPDIR:-/tmp}/qv-test-logs.XXXXXX")"
tsan_build=""
# An interrupted run leaves no build behind: the build runs in a process group of its own.
trap '[ -z "$tsan_build" ] || kill -- -"$tsan_build" 2>/dev/null; rm -rf "$logs"' EXIT

# The ThreadSanitizer build runs beside the AddressSanitizer build and tests, at the lowest
# priority: it takes the processors only while they have nothing to do. The build leaves one idle
# while it links or waits for its last units, and the tests wait for servers, timers, child
# processes and the sound server much of the time; whenever they want a processor the build gives
# it up. Its output follows once the AddressSanitizer tests are done.
echo "test: building tsan beside asan and its tests, at the lowest priority" >&2
setsid -w nice -n 19 "$ROOT/scripts/build.sh" tsan -j "$jobs" --target qv_tests >"$logs/tsan-build.log" 2>&1 &
tsan_build=$!
"$ROOT/scripts/build.sh" asan -j "$jobs"

export QV_REQUIRE_SERVICES=1
# Pictures the tests take (screenshots of windows, rendered frames) are kept here for looking at.
export QV_ARTIFACTS_DIR="${QV_ARTIFACTS_DIR:-$ROOT/build/artifacts}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp"

rc=0
# Tests of the real sound server share one server, so they run one at a time. Each call starts
# services of its own, so the sound server's tests run beside the ThreadSanitizer tests: they
# mostly wait for audio in real time, and the program's audio threads ask for a raised priority.
phases() {
  LOGS="$logs" "$ROOT/scripts/with-services.sh" bash -c '
    set -u -o pipefail; rc=0
    phase() { local name="$1"; shift; ctest --output-on-failure "$@" 2>&1 | tee "$LOGS/$name.log" || rc=1; }
    cd "$1/build/${2/sound/asan}" || exit 1
    case "$2" in
      asan) phase asan -j "$3" -E SoundServer ;;
      sound) phase sound -R SoundServer ;;
      tsan) phase tsan -j "$3" -E SoundServer ;;
    esac
    exit $rc' _ "$ROOT" "$1" "$jobs"
}
phases asan || rc=1

# Its output follows once the ThreadSanitizer tests are done.
phases sound >"$logs/sound-phase.out" 2>&1 &
sound_phase=$!
tsan_rc=0
wait "$tsan_build" || tsan_rc=$?
tsan_build=""
cat "$logs/tsan-build.log"
if [ "$tsan_rc" -eq 0 ]; then
  phases tsan || rc=1
else
  echo "test: the tsan build failed, so its tests did not run" >&2
  rc=1
fi
wait "$sound_phase" || rc=1
cat "$logs/sound-phase.out"
if [ "$rc" -eq 0 ]; then echo "all tests passed"; exit 0; fi

# The failed tests of every phase again, each with the last lines it printed.
"$ROOT/scripts/ctest-failures.sh" "$logs"/asan.log "$logs"/sound.log "$logs"/tsan.log
echo "some tests failed" >&2
exit $rc
