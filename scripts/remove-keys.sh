#!/usr/bin/env bash
# Removes every keyring item of the program from the Secret Service (GNOME Keyring, KeePassXC,
# KWallet's bridge): the credentials item (com.quenlith.voice.credentials), the items of senses'
# secrets (com.quenlith.voice.sense.<plugin>.<name>) and the single-key items of older versions
# (com.quenlith.voice.account, ….doubao.apikey, ….provider.<digest>).
#
# The program writes every item under one schema, com.quenlith.voice.Keychain, with the item's
# name in its "service" attribute; the Secret Service cannot search by the beginning of a name, so
# the items of that schema are listed and those whose name is the program's, or begins with it
# and a dot, are deleted. Items of other programs are never touched. Items in a locked keyring
# are not read: the script says how many there are and ends with status 1; unlock the keyring
# (your keyring manager, or log in again) and run it again.
#
# Usage: scripts/remove-keys.sh [--name PREFIX]
#   --name PREFIX  the name the items begin with (default com.quenlith.voice)
# Needs busctl (systemd) and the session bus of the user whose items they are.
set -uo pipefail

name="com.quenlith.voice"
schema="com.quenlith.voice.Keychain"
while [ $# -gt 0 ]; do
  case "$1" in
    --name) [ $# -ge 2 ] || { echo "usage: scripts/remove-keys.sh [--name PREFIX]" >&2; exit 2; }
            name="$2"; shift 2 ;;
    *) echo "usage: scripts/remove-keys.sh [--name PREFIX]" >&2; exit 2 ;;
  esac
done
if [ -z "$name" ]; then
  echo "remove-keys: the name must not be empty" >&2
  exit 2
fi
if ! command -v busctl >/dev/null 2>&1; then
  echo "remove-keys: busctl is missing (package systemd); remove the items named $name… in your keyring manager instead" >&2
  exit 1
fi

secrets=(busctl --user --timeout=20 -- call org.freedesktop.secrets)

# The items of the schema: "aoao N path… M path…" (unlocked ones, then locked ones).
if ! found="$("${secrets[@]}" /org/freedesktop/secrets org.freedesktop.Secret.Service \
      SearchItems 'a{ss}' 1 xdg:schema "$schema" 2>&1)"; then
  echo "remove-keys: the Secret Service did not answer: $found" >&2
  exit 1
fi
read -ra words <<<"$found"
unlocked=("${words[@]:2:${words[1]}}")
locked_count="${words[$((2 + words[1]))]:-0}"

# The "service" attribute of an item, as busctl writes it (C-escaped, without its quotes).
service_of() {
  local attrs
  attrs="$(busctl --user --timeout=20 -- get-property org.freedesktop.secrets "$1" \
    org.freedesktop.Secret.Item Attributes 2>/dev/null)" || return 1
  # Inside a value every quote is escaped, so '"service" "' can only start the attribute itself.
  [[ "$attrs" =~ \"service\"\ \"(([^\"\\]|\\.)*)\" ]] || return 1
  printf '%s' "${BASH_REMATCH[1]}"
}

removed=0
failed=0
for quoted in "${unlocked[@]}"; do
  path="${quoted//\"/}"
  service="$(service_of "$path")" || continue
  if [ "$service" != "$name" ] && [[ "$service" != "$name".* ]]; then
    continue
  fi
  # Delete answers with a prompt's path, "/" when none is needed.
  if answer="$("${secrets[@]}" "$path" org.freedesktop.Secret.Item Delete 2>&1)" &&
     [ "$answer" = 'o "/"' ]; then
    echo "remove-keys: removed $service"
    removed=$((removed + 1))
  else
    echo "remove-keys: could not remove $service: $answer" >&2
    failed=$((failed + 1))
  fi
done

echo "remove-keys: $removed item(s) removed"
status=0
if [ "$failed" -gt 0 ]; then
  status=1
fi
if [ "$locked_count" -gt 0 ]; then
  echo "remove-keys: $locked_count item(s) of the program's kind sit in a locked keyring; unlock it and run this again" >&2
  status=1
fi
exit "$status"
