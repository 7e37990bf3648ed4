# The tool and every test again under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake --workflow --preset sanitize && sh tests/say_why_skipped.sh build-sanitize/junit.xml
