#!/usr/bin/env bash
# ctest-failures.sh LOG...: repeats the failed tests of ctest runs (their output saved by
# `ctest --output-on-failure`), each with what its failed tests printed, and then lists them all.
# The phase a log belongs to is its file name without ".log". Prints nothing for a clean log.
set -uo pipefail
for log in "$@"; do
  [ -f "$log" ] || continue
  awk -v phase="$(basename "$log" .log)" '
    # A ctest test is a GoogleTest suite: of its output, each failed test from its start to its
    # verdict (at most the last 60 lines of each); else, when it crashed or timed out, the last 60.
    function flush(  i, j, k, shown) {
      if (!failed) return
      printf "\n=== %s: %s (%s)\n", phase, name, status
      shown = 0
      for (i = 0; i < n; i++) {
        if (line[i] !~ /^\[ RUN      \] /) continue
        test = substr(line[i], 14)
        for (j = i + 1; j < n && line[j] !~ /^\[ RUN      \] /; j++)
          if (index(line[j], "[  FAILED  ] " test " (") == 1) break
        if (j >= n || index(line[j], "[  FAILED  ] " test " (") != 1) continue
        for (k = (j - i >= 60 ? j - 59 : i); k <= j; k++) print "  " line[k]
        shown = 1
      }
      if (!shown) for (i = (n > 60 ? n - 60 : 0); i < n; i++) print "  " line[i]
      failed = 0 }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      flush(); n = 0
      status = $0; sub(/.*\.\.\.\.* */, "", status); sub(/^\*\*\*/, "", status); sub(/ +[0-9.]+ sec$/, "", status)
      failed = status != "Passed" && status != "Skipped"
      name = $0; sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", name); sub(/ \.+.*/, "", name)
      next }
    /^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ || /^Test project / { flush(); next }
    failed && n < 20000 { line[n++] = $0 }
    END { flush() }' "$log"
done
listed=0
for log in "$@"; do
  [ -f "$log" ] || continue
  out="$(awk -v phase="$(basename "$log" .log)" '
    /^The following tests FAILED:/ { on = 1; next }
    on && /^[[:space:]]+[0-9]+ - / { sub(/^[[:space:]]+/, ""); print "  " phase ": " $0; next }
    { on = 0 }' "$log")"
  if [ -n "$out" ]; then
    ((listed)) || printf '\nfailed tests:\n'
    listed=1; printf '%s\n' "$out"
  fi
done
