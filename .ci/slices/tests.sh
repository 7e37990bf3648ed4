# The README's test command, verbatim: the tool and every test but the macOS check.
cmake --workflow --preset tests && sh tests/say_why_skipped.sh build/junit.xml
