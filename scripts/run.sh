#!/usr/bin/env bash
# Installs the dependencies, builds the release binary and starts the program.
# Usage: scripts/run.sh [--models /absolute/model/root]
# Without --models the program uses the models/ folder of this checkout.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/install-deps.sh" >&2
"$ROOT/scripts/build.sh" release --target quenlith-voice >&2
args=("$@")
has_models=0
for a in "$@"; do
  case "$a" in -models|--models|-models=*|--models=*) has_models=1 ;; esac
done
if [ "$has_models" -eq 0 ]; then args=(--models "$ROOT/models" "${args[@]}"); fi
exec "$ROOT/build/release/cmd/quenlith-voice/quenlith-voice" "${args[@]}"
