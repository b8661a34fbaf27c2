#!/bin/sh
# Installs a staged update of Quenlith Voice over the installed copy. Ships in the install folder
# as Contents/Resources/install-update.sh; the program copies it beside the staged folder and
# starts it detached as it quits:
#
#   /bin/sh install.sh <program's process id> <staged folder> <installed folder> <work folder>
#
# It waits for the program to end, copies the staged folder into .quenlith-update.<id> beside the
# installed one and swaps the two with renames inside the installed folder's parent, so the
# installed path holds either the whole old program or the whole new one. Any failure leaves the old folder in place (moving
# it back when it had already been moved aside) and ends the report <work folder>/install.log
# with one word, which the next start turns into a notice:
#   unwritable       the installed folder's parent cannot be written
#   copy_failed      the staged folder could not be copied beside the installed one
#   swap_failed      the folders could not be swapped; the old program is in place
#   rollback_failed  the old program was moved aside and could not be put back; it is
#                    .quenlith-update.<id>/previous beside the installed path
#   wait_timeout     the program did not end; nothing was changed
#   bad_arguments    the arguments do not name an install
# A successful install removes the report and starts the new program.

log=${4:-}
if [ $# -ne 4 ] || [ -z "$log" ] || [ ! -d "$log" ]; then
  exit 2
fi
pid=$1
staged=$2
target=$3
log="$4/install.log"
wait_limit=${QV_INSTALL_WAIT_SECONDS:-300}

say() {
  printf '%s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$*" >>"$log"
}

fail() {
  say "install failed"
  printf '%s\n' "$1" >>"$log"
  exit 1
}

: >"$log" || exit 2
say "install of $staged over $target"

case $pid in
  '' | *[!0-9]*) fail bad_arguments ;;
esac
case $target in
  /*.app) ;;
  *) fail bad_arguments ;;
esac
if [ ! -d "$staged" ] || [ ! -d "$target" ]; then
  fail bad_arguments
fi

# The program must be gone before its folder moves.
say "waiting for process $pid to end"
waited=0
while kill -0 "$pid" 2>/dev/null; do
  if [ "$waited" -ge $((wait_limit * 5)) ]; then
    fail wait_timeout
  fi
  sleep 0.2
  waited=$((waited + 1))
done
say "process ended"

# The new copy and the old folder wait in a folder of our own beside the installed one, on the
# same file system, so both swaps are plain renames.
parent=$(dirname "$target")
side="$parent/.quenlith-update.$$"
new="$side/new.app"
old="$side/previous"

if ! mkdir "$side" 2>>"$log"; then
  fail unwritable
fi
if ! mkdir "$new" 2>>"$log" || ! cp -R -p "$staged/." "$new/" 2>>"$log"; then
  rm -rf "$side"
  fail copy_failed
fi
if ! mv "$target" "$old" 2>>"$log"; then
  rm -rf "$side"
  fail swap_failed
fi
if ! mv "$new" "$target" 2>>"$log"; then
  rm -rf "$new"
  if mv "$old" "$target" 2>>"$log"; then
    rm -rf "$side"
    fail swap_failed
  fi
  say "the old program is at $old"
  fail rollback_failed
fi
rm -rf "$side" 2>/dev/null
rm -f "$log"

# Start the new program the way the old one was started: on its own, without this script's
# terminal or descriptors.
for program in "$target"/Contents/MacOS/*; do
  if [ -f "$program" ] && [ -x "$program" ]; then
    setsid "$program" </dev/null >/dev/null 2>&1 &
    break
  fi
done
exit 0
