#!/bin/sh
# Check-only cloud update of a signed 128 MiB package (the signed build of devkit/setup) from
# nginx against curl's download into RAM, at loopback speed and behind limit_rate 125m, in
# the device sandbox. Needs root and build-signed. Prints the figures (also left in
# build/bench-cloud.txt).
cd "$(dirname "$0")/.." && exec /usr/bin/python3 -m pytest -q -s -m bench tests/system/test_bench_cloud.py "$@"
