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
release_build=""
# An interrupted run leaves no build behind: each build runs in a process group of its own.
trap '[ -z "$tsan_build" ] || kill -- -"$tsan_build" 2>/dev/null
      [ -z "$release_build" ] || kill -- -"$release_build" 2>/dev/null; rm -rf "$logs"' EXIT

# The ThreadSanitizer build runs beside the AddressSanitizer build and tests, at the lowest
# priority: it takes the processors only while they have nothing to do. The build leaves one idle
# while it links or waits for its last units, and the tests wait for servers, timers, child
# processes and the sound server much of the time; whenever they want a processor the build gives
# it up. Its output follows once the AddressSanitizer tests are done.
# Each build beside runs in a session of its own. Where the kernel shares the processors between
# sessions first (autogroup scheduling, Debian's default), a session's nice value decides its
# share, not its processes': the session is given the lowest one too.
beside() { setsid -w bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null; exec "$@"' _ "$@"; }
echo "test: building tsan beside asan and its tests, at the lowest priority" >&2
beside nice -n 19 "$ROOT/scripts/build.sh" tsan -j "$jobs" --target qv_tests >"$logs/tsan-build.log" 2>&1 &
tsan_build=$!
# The release program, what scripts/run.sh builds and starts, is built too: optimised code warns
# where the sanitizer builds do not, and the program must build and start as a user gets it. It
# builds on the processors' idle time alone (SCHED_IDLE, below even the ThreadSanitizer build;
# the lowest nice value where the system refuses that), and is started once its build is done.
idle=(nice -n 19)
chrt --idle 0 true 2>/dev/null && idle=(chrt --idle 0)
echo "test: building the release program beside them, on idle time only" >&2
beside "${idle[@]}" bash -c '"$1" release -j "$2" --target quenlith-voice >"$3/release-build.log" 2>&1
  echo $? >"$3/release-build.rc"' _ "$ROOT/scripts/build.sh" "$jobs" "$logs" &
release_build=$!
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
    flavour="${2/sound/asan}"; cd "$1/build/${flavour/release/asan}" || exit 1
    case "$2" in
      asan) phase asan -j "$3" -E SoundServer ;;
      sound) phase sound -R SoundServer ;;
      tsan) phase tsan -j "$3" -E SoundServer ;;
      # The release program starts on the test desktop, shows its tray icon and quits cleanly.
      release) QV_PROGRAM="$1/build/release/cmd/quenlith-voice/quenlith-voice" \
        cmd/quenlith-voice/qv_program_testing_test \
        --gtest_filter=ProgramOnTheDesktop.StartsShowsItsTrayIconAndQuitsWithTheFarewell 2>&1 |
        tee "$LOGS/release.log" || rc=1 ;;
    esac
    exit $rc' _ "$ROOT" "$1" "$jobs"
}
phases asan || rc=1

# Its output follows once the ThreadSanitizer tests are done.
phases sound >"$logs/sound-phase.out" 2>&1 &
sound_phase=$!
# So does the start of the release program, once it is built.
{
  while [ ! -s "$logs/release-build.rc" ] && kill -0 "$release_build" 2>/dev/null; do sleep 2; done
  cat "$logs/release-build.log"
  if [ "$(cat "$logs/release-build.rc" 2>/dev/null)" = 0 ]; then
    phases release
  else
    echo "test: the release build failed, so the release program was not started" >&2
    exit 1
  fi
} >"$logs/release-phase.out" 2>&1 &
release_phase=$!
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
wait "$release_phase" || rc=1
release_build=""
cat "$logs/release-phase.out"
if [ "$rc" -eq 0 ]; then echo "all tests passed"; exit 0; fi

# The failed tests of every phase again, each with the last lines it printed.
"$ROOT/scripts/ctest-failures.sh" "$logs"/asan.log "$logs"/sound.log "$logs"/tsan.log
grep -q '^\[  PASSED  \] 1 test' "$logs/release.log" 2>/dev/null ||
  echo "test: the release program did not start and quit as it should (its output is above)" >&2
echo "some tests failed" >&2
exit $rc
