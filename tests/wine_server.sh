#!/bin/sh
# Starts or stops the one Wine that the Windows tests share, with none of this shell's streams:
# a wineserver that inherited CTest's pipe would hold it open, and a Wine started per test
# takes seconds. Usage: wine_server.sh start|stop
export WINEDEBUG=-all
case $1 in
  # A server already running for this prefix is the one the tests then share.
  start) wineserver -p >/dev/null 2>&1 </dev/null; wine cmd /c exit >/dev/null 2>&1 </dev/null ;;
  stop) wineserver -k >/dev/null 2>&1 </dev/null; exit 0 ;;
esac
