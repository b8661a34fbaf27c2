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
# When the packs cannot be prepared (no network, for one), one line says so, why, and what it means
# for on-device speech, and the script still succeeds, so the run command goes on to start the
# program. Without a network route (or a name lookup that answers within a few seconds) it says so
# at once instead of waiting for every download's lookup to time out.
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
BASE=""
while [ $# -gt 0 ]; do
  case "$1" in
    --models) MODELS="$2"; shift 2 ;;
    --cache) CACHE="$2"; shift 2 ;;
    --base) BASE="$2"; PASS+=("$1" "$2"); shift 2 ;;
    --cacert) PASS+=("$1" "$2"); shift 2 ;;
    *) echo "prepare-packs: unknown argument $1" >&2; exit 2 ;;
  esac
done
OUT="$MODELS/manifest.prepared.json"
say() { echo "prepare-packs: $*" >&2; }
# What a failed preparation means for the user, after why it failed.
offline() {
  say "the on-device speech packs could not be downloaded ($1); on-device speech needs one run" \
    "with network access, and until then dictation and speech need a cloud service key"
  exit 0
}

# Whether the machine has a way out: a default route through an interface other than the loopback
# (IPv4 or IPv6, up and not a reject route), or a proxy to go through.
has_route() {
  [ -n "${https_proxy:-}${HTTPS_PROXY:-}${all_proxy:-}${ALL_PROXY:-}" ] && return 0
  local hex='^[0-9A-Fa-f]+$' iface dest gw flags rest plen src splen hop metric refs use
  if [ -r /proc/net/route ]; then
    while read -r iface dest gw flags rest; do
      [[ "$iface" != lo && "$dest" == 00000000 && "$flags" =~ $hex ]] || continue
      (( 0x$flags & 1 )) && return 0
    done < <(tail -n +2 /proc/net/route)
  fi
  if [ -r /proc/net/ipv6_route ]; then
    while read -r dest plen src splen hop metric refs use flags iface; do
      [[ "$iface" != lo && "$dest" =~ ^0{32}$ && "$plen" == 00 && "$flags" =~ $hex ]] || continue
      (( (0x$flags & 0x1) && !(0x$flags & 0x200) )) && return 0
    done < /proc/net/ipv6_route
  fi
  return 1
}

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

# A quick look before any download: is there a route out, and does the first host's name resolve?
# (The packs' addresses share their host.) Tests name a loopback server with --base instead.
if [ -z "$BASE" ]; then
  has_route || offline "no network connection"
  # Through a proxy the names are the proxy's to resolve.
  if [ -z "${https_proxy:-}${HTTPS_PROXY:-}${all_proxy:-}${ALL_PROXY:-}" ]; then
    host="$(printf '%s\n' "$todo" | head -1 | cut -f2 | sed -E 's#^https://([^/:]+).*#\1#')"
    timeout 3 getent ahosts "$host" >/dev/null 2>&1 || offline "the name $host does not resolve"
  fi
fi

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
  offline "${why:-$(tail -1 "$log")}"
done <<<"$todo"
