#!/bin/sh
# Install of a package with a 64 MiB application image in the virtual device against
# mtd-utils' flash_erase + nandwrite -p of the same bytes, same boot, alternating rounds, on
# nandsim as it comes and with its data-sheet timings. Needs the build (devkit/setup).
# Prints the medians and the ratios ours / mtd-utils (also left in build/bench-install.txt).
#
#   bench/vm_install.sh readback   what the NAND read-back of the 64 MiB image costs against
#                                  its erase and write, on the same two chips (figures also in
#                                  build/bench-readback.txt)
#   bench/vm_install.sh copy       what the private copy of each image costs: the same install
#                                  against the build of BENCH_BASE (default: the commit before
#                                  the copy), which writes from the package itself, with the
#                                  peak memory of each (figures also in
#                                  build/bench-private-copy.txt)
cd "$(dirname "$0")/.." || exit 1
if [ "${1:-}" = readback ]; then
    shift
    exec /usr/bin/python3 -m pytest -q -s -m bench tests/vm/test_bench_readback.py "$@"
fi
if [ "${1:-}" = copy ]; then
    shift
    base=${BENCH_BASE:-82903c7}
    dir=build/bench-base
    deps=${UPDATE_DEPS_PREFIX:-$PWD/build/deps}
    if [ ! -x "$dir/build/src/update" ] || [ "$(cat "$dir/commit" 2>/dev/null)" != "$base" ]; then
        rm -rf "$dir" && mkdir -p "$dir/src" &&
            git archive "$base" | tar -x -C "$dir/src" &&
            cmake -S "$dir/src" -B "$dir/build" -G Ninja -DUPDATE_DEPS_PREFIX="$deps" \
                -DBUILD_TESTING=OFF -DUPDATE_FWPACK=OFF >/dev/null &&
            ninja -C "$dir/build" update >/dev/null && echo "$base" >"$dir/commit" || exit 1
    fi
    BENCH_BASE_UPDATE=$PWD/$dir/build/src/update \
        exec /usr/bin/python3 -m pytest -q -s -m bench tests/vm/test_bench_private_copy.py "$@"
fi
exec /usr/bin/python3 -m pytest -q -s -m bench tests/vm/test_bench_install.py "$@"
