#!/usr/bin/env bash
# Packs a build of the program as an update and writes the signed feed that offers it.
#
#   scripts/package-update.sh --program PATH --version X.Y.Z --base-url URL --key KEY.pem --out DIR
#                             [--models DIR] [--notes-en TEXT] [--notes-zh TEXT] [--arch amd64|arm64]
#
# The install folder "Quenlith Voice.app" holds Contents/MacOS/quenlith-voice (the program),
# Contents/MacOS/quenlith-voice-sandbox (the process scripts run in, taken from beside PATH),
# Contents/version (the version the updater checks against the feed),
# Contents/Resources/install-update.sh (the install script) and, with --models, the packaged
# model packs in Contents/Resources/models. DIR receives:
#   quenlith-voice-X.Y.Z-linux-ARCH.tar.gz  the folder as a gzip-compressed tar archive
#   latest.json                             the feed's manifest, its build at URL/<archive name>
#   latest.json.sig                         the manifest's Ed25519 signature, standard base64
# KEY.pem is the Ed25519 private key whose public half the program carries
# (QV_UPDATE_PUBLIC_KEY); `openssl pkey -in KEY.pem -pubout -outform DER | tail -c 32 | base64`
# prints that setting's value. Publish the three files with the manifest at the feed's address.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program="" version="" base="" key="" out="" models="" notes_en="" notes_zh=""
case "$(uname -m)" in
  aarch64 | arm64) arch=arm64 ;;
  *) arch=amd64 ;;
esac
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program=$2 ;;
    --version) version=$2 ;;
    --base-url) base=${2%/} ;;
    --key) key=$2 ;;
    --out) out=$2 ;;
    --models) models=$2 ;;
    --notes-en) notes_en=$2 ;;
    --notes-zh) notes_zh=$2 ;;
    --arch) arch=$2 ;;
    *) echo "package-update: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
if [ -z "$program" ] || [ -z "$version" ] || [ -z "$base" ] || [ -z "$key" ] || [ -z "$out" ]; then
  sed -n '4,6p' "$0" >&2
  exit 2
fi
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package-update: version $version is not three dotted numbers" >&2
  exit 2
fi
[ -f "$program" ] || { echo "package-update: no program at $program" >&2; exit 2; }
sandbox="$(dirname "$program")/quenlith-voice-sandbox"
[ -f "$sandbox" ] || { echo "package-update: no quenlith-voice-sandbox beside the program" >&2; exit 2; }

# A JSON string of $1.
json() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  s=${s//$'\t'/\\t}
  printf '"%s"' "$s"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
app="$work/Quenlith Voice.app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
install -m 0755 "$program" "$app/Contents/MacOS/quenlith-voice"
install -m 0755 "$sandbox" "$app/Contents/MacOS/quenlith-voice-sandbox"
install -m 0755 "$root/internal/release/install-update.sh" "$app/Contents/Resources/install-update.sh"
printf '%s\n' "$version" >"$app/Contents/version"
chmod 0644 "$app/Contents/version"
if [ -n "$models" ]; then
  cp -R "$models" "$app/Contents/Resources/models"
fi
# Links are refused by the updater's unpacking: the folder must hold plain files only.
if [ -n "$(find "$app" -type l -print -quit)" ]; then
  echo "package-update: the install folder holds symbolic links" >&2
  exit 1
fi

mkdir -p "$out"
name="quenlith-voice-$version-linux-$arch.tar.gz"
tar --sort=name --owner=0 --group=0 --numeric-owner -C "$work" -czf "$out/$name" "Quenlith Voice.app"
bytes=$(stat -c %s "$out/$name")
sum=$(sha256sum "$out/$name" | cut -d' ' -f1)
released=$(date -u +%Y-%m-%dT%H:%M:%SZ)

{
  printf '{"version":%s,"released":%s,' "$(json "$version")" "$(json "$released")"
  printf '"notes":{"zh":%s,"en":%s},' "$(json "$notes_zh")" "$(json "$notes_en")"
  printf '"artifacts":[{"os":"linux","arch":%s,"kind":"tar.gz","url":%s,"bytes":%s,"sha256":%s}]}\n' \
    "$(json "$arch")" "$(json "$base/$name")" "$bytes" "$(json "$sum")"
} >"$out/latest.json"
openssl pkeyutl -sign -inkey "$key" -rawin -in "$out/latest.json" | base64 -w0 >"$out/latest.json.sig"
printf '\n' >>"$out/latest.json.sig"
echo "package-update: $out/$name ($bytes bytes), latest.json signed"
