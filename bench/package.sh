#!/bin/sh
# Peak memory of update for a 16 MiB and a 256 MiB package (GNU time -v, check-only run and
# direct install), and a check-only run of a cached package against cat, read() and GNU
# cksum of the same file, in the device sandbox. Needs root and the build (devkit/setup).
# Prints the figures (also left in build/bench-package.txt).
cd "$(dirname "$0")/.." && exec /usr/bin/python3 -m pytest -q -s -m bench tests/system/test_bench_package.py "$@"
