#!/usr/bin/env bash
# Times the CI command (.ci/run) the way CI runs it: from a fresh clone of the committed HEAD,
# pinned to two cores. The first run starts with an empty compiler cache (cold); the second
# runs from another fresh clone, in another folder, with the cache the first one filled (warm).
# Prints the wall-clock and CPU time of both runs.
#
# Usage: scripts/ci-time.sh [--cores LIST] [--keep]
#   --cores LIST  the CPUs to run on, as taskset takes them (default 0,1)
#   --keep        leave the work folder (clones, cache, logs) in place
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cores="0,1"
keep=0
while (($#)); do
  case "$1" in
    --cores) cores="${2:?--cores needs a CPU list}"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: scripts/ci-time.sh [--cores LIST] [--keep]" >&2; exit 2 ;;
  esac
done

work="$(mktemp -d "${TMPDIR:-/tmp}/qv-ci-time.XXXXXX")"
cleanup() { if ((keep)); then echo "work folder kept: $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT
# The builds of both runs use this cache and nothing else.
export CCACHE_DIR="$work/ccache"
mkdir -p "$CCACHE_DIR"
rev="$(git -C "$ROOT" rev-parse HEAD)"

# run NAME: clones HEAD into $work/NAME and runs .ci/run there on the pinned cores.
run() {
  local name="$1" clone="$work/$1" log="$work/$1.log" rc=0 start secs cpu hits
  git clone -q --no-hardlinks "$ROOT" "$clone"
  git -C "$clone" checkout -q "$rev"
  ccache -z >/dev/null 2>&1 || true
  start="$(date +%s)"
  # The CPU time covers every process of the run: compilers, tests, services.
  cpu="$({ TIMEFORMAT='%U %S'; time taskset -c "$cores" "$clone/.ci/run" >"$log" 2>&1; } 2>&1)" || rc=$?
  secs=$(($(date +%s) - start))
  cpu="$(awk '{printf "%dm%02ds", ($1 + $2) / 60, ($1 + $2) % 60}' <<<"${cpu##*$'\n'}")"
  hits="$(ccache -s 2>/dev/null | sed -n 's/^ *Hits: *\([0-9]* \/ *[0-9]*\).*/\1/p' | head -1)"
  printf '%-4s %dm%02ds wall, %s CPU, compiler cache hits %s, exit %d (log %s)\n' \
    "$name" $((secs / 60)) $((secs % 60)) "$cpu" "${hits:-none}" "$rc" "$log"
  return $rc
}

echo "ci-time: $(git -C "$ROOT" log -1 --format='%h %s' "$rev")"
echo "ci-time: CPUs $cores ($(taskset -c "$cores" nproc) cores), empty compiler cache in $CCACHE_DIR"
status=0
run cold || status=1
run warm || status=1
((status == 0)) || keep=1  # keep the logs of a failed run
exit $status
