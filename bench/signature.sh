#!/bin/sh
# Check-only run of a signed 256 MiB package (the signed build of devkit/setup) against GNU
# b2sum of the same file, in the device sandbox. Needs root and build-signed. Prints the
# figures (also left in build/bench-signature.txt).
cd "$(dirname "$0")/.." && exec /usr/bin/python3 -m pytest -q -s -m bench tests/system/test_bench_signature.py "$@"
