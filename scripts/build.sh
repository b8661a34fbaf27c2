#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>: release, asan (AddressSanitizer +
# UndefinedBehaviorSanitizer), tsan (ThreadSanitizer, concurrent packages only) or debug.
# Usage: scripts/build.sh FLAVOUR [extra cmake --build arguments]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
flavour="${1:?usage: scripts/build.sh release|asan|tsan|debug}"
shift || true
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG") ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=ON) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DQV_BENCHMARKS=OFF) ;;
  debug)   args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
dir="$ROOT/build/$flavour"
# The compiler cache is shared by every checkout on this machine and capped in size. Cached
# objects must not depend on the checkout's folder, so paths are taken relative to it.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
  export CCACHE_BASEDIR="$ROOT"
  export CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  ccache --max-size="${CCACHE_MAXSIZE:-8G}" >/dev/null
fi
cmake -S "$ROOT" -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" "$@"
