#!/bin/sh
# Lists the tests a run skipped, each with the reason it printed, from CTest's JUnit file.
# Usage: say_why_skipped.sh <junit.xml>
[ -f "$1" ] || { echo "no test results in $1"; exit 1; }
awk '
  /<testcase / { name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name); skipped = 0; reason = "" }
  /<skipped/ { skipped = 1 }
  # GoogleTest prints "file:line: Skipped" and the reason on the next line; scripts print a
  # line of their own.
  want_next { reason = $0; want_next = 0 }
  /: Skipped$/ { want_next = 1 }
  skipped && reason == "" && /^skipped: / { reason = $0; sub(/^skipped: /, "", reason) }
  /<\/testcase>/ { if (skipped) { printf "skipped: %s: %s\n", name, reason == "" ? "(no reason given)" : reason; count++ } }
  END { if (count) printf "%d test(s) skipped, each with its reason above\n", count }
' "$1"
