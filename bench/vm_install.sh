#!/bin/sh
# Install of a package with a 64 MiB application image in the virtual device against
# mtd-utils' flash_erase + nandwrite -p of the same bytes, same boot, alternating rounds, on
# nandsim as it comes and with its data-sheet timings. Needs the build (devkit/setup).
# Prints the medians and the ratios ours / mtd-utils (also left in build/bench-install.txt).
#
#   bench/vm_install.sh readback   what the NAND read-back of the 64 MiB image costs against
#                                  its erase and write, on the same two chips (figures also in
#                                  build/bench-readback.txt)
cd "$(dirname "$0")/.." || exit 1
if [ "${1:-}" = readback ]; then
    shift
    exec /usr/bin/python3 -m pytest -q -s -m bench tests/vm/test_bench_readback.py "$@"
fi
exec /usr/bin/python3 -m pytest -q -s -m bench tests/vm/test_bench_install.py "$@"
