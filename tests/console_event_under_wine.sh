#!/bin/sh
# The Ctrl-C case of the Windows tests once more, on a terminal: Wine gives a console only to a
# program started on one, and script(1) provides it. Run in a scratch folder.
# Usage: console_event_under_wine.sh <quivel_tests.exe>
command -v script >/dev/null || { echo "skipped: script(1) (bsdutils) is not installed"; exit 77; }
rm -f console_event.xml
WINEDEBUG=-all script -qec "wine '$1' --gtest_filter=Quivel.ConsoleEvent* --gtest_output=xml:console_event.xml" \
  /dev/null </dev/null >/dev/null
if grep -q 'tests="1" failures="0"' console_event.xml 2>/dev/null && ! grep -q '<skipped' console_event.xml; then
  echo "the console event ends the run under Wine as on Windows"
  exit 0
fi
echo "the console event case failed or was skipped on a terminal:"
cat console_event.xml 2>/dev/null
exit 1
