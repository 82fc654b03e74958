#!/bin/sh
# Flash applets against mtd-utils inside the virtual device: flashcp of a 16 MiB image onto
# mtdram and flash_eraseall of a 64 MiB nandsim partition, same boot, alternating rounds.
# Needs the build (devkit/setup). Prints the medians and the ratios ours / mtd-utils.
cd "$(dirname "$0")/.." &&
    exec /usr/bin/python3 -m pytest -q -s -m bench tests/vm/test_bench.py "$@"
