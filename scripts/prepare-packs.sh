#!/usr/bin/env bash
# Makes the checkout's pending model packs installable on this machine, for the run command.
#
# Each pack of models/manifest.pending.json that names an archive of its own is downloaded once,
# over HTTPS from that pinned address, and measured and hashed the way scripts/make-manifest.sh
# does (it does the work); the finished entry is kept in models/manifest.prepared.json, which git
# ignores and the program reads beside manifest.json. Packs listed in either file already are left
# alone, so a later run downloads nothing. The archive goes once its entry is written: the program
# downloads the pack itself and checks it against these digests. An archive that is refused (cut
# short, altered, or missing a file) leaves neither an entry nor a file behind.
#
# When the packs cannot be prepared (no network, for one), one line says so and why, and the script
# still succeeds, so the run command goes on to start the program.
#
# Usage: scripts/prepare-packs.sh [--models DIR] [--cache DIR] [--base URL] [--cacert FILE]
#   --models DIR    the folder of manifest.json and manifest.pending.json (models/)
#   --cache DIR     where the archives are downloaded (.cache/models)
#   --base URL      fetch each address's path from URL instead of its host (tests)
#   --cacert FILE   trust the authority in FILE for the downloads (tests)
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Debian's own interpreter: a version manager's shim on PATH takes seconds to start.
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
MODELS="$ROOT/models"
CACHE="$ROOT/.cache/models"
PASS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --models) MODELS="$2"; shift 2 ;;
    --cache) CACHE="$2"; shift 2 ;;
    --base|--cacert) PASS+=("$1" "$2"); shift 2 ;;
    *) echo "prepare-packs: unknown argument $1" >&2; exit 2 ;;
  esac
done
OUT="$MODELS/manifest.prepared.json"
say() { echo "prepare-packs: $*" >&2; }

# The packs still to prepare, one "id<TAB>address" line each. A prepared manifest that cannot be
# read is removed (the program would refuse it) and made again.
todo="$("$PYTHON" - "$MODELS" "$OUT" <<'PY'
import json, os, sys
models, out = sys.argv[1:3]
listed = {p["id"] for p in json.load(open(os.path.join(models, "manifest.json")))["models"]}
try:
    listed |= {p["id"] for p in json.load(open(out))["models"]}
except FileNotFoundError:
    pass
except (ValueError, KeyError, TypeError) as e:
    print(f"prepare-packs: {out} is unreadable ({e}); it is made again", file=sys.stderr)
    os.remove(out)
for p in json.load(open(os.path.join(models, "manifest.pending.json")))["models"]:
    if p.get("source") and not p.get("upstream") and p["id"] not in listed:
        print(f"{p['id']}\t{p['source']}")
PY
)" || { say "the on-device packs could not be prepared: the model manifests are unreadable"; exit 0; }
[ -n "$todo" ] || exit 0

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
while IFS=$'\t' read -r id source; do
  name="$(basename "${source%%\?*}")"
  say "downloading and checking the $id pack (once): $source"
  if "$ROOT/scripts/make-manifest.sh" --only "$id" --models "$MODELS" --cache "$CACHE" \
    --out "$OUT" ${PASS[@]+"${PASS[@]}"} 2>"$log"; then
    rm -f "$CACHE/$name"
    continue
  fi
  if [ -f "$CACHE/$name" ]; then
    # Downloaded whole but refused: nothing of it is kept, and the other packs go on.
    rm -f "$CACHE/$name" "$CACHE/$name.part"
    say "the $id pack was refused: $(grep 'make-manifest:' "$log" | tail -1 | sed 's/^make-manifest: //')"
    continue
  fi
  # The download failed (a cut-off transfer is resumed by the next run): the rest would too.
  why="$(grep -E '^curl: ' "$log" | tail -1 | sed 's/^curl: ([0-9]*) //')"
  say "the on-device packs could not be prepared: ${why:-$(tail -1 "$log")}"
  exit 0
done <<<"$todo"
