# The Windows build (MinGW-w64) and every test under Wine, the Ctrl-C case on a terminal too.
sh tests/wine_server.sh start && cmake --workflow --preset windows && sh tests/say_why_skipped.sh build-windows/junit.xml
