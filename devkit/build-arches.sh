#!/usr/bin/env bash
# Builds the fully static `update` for the host (x86_64), 32-bit ARM (armhf) and aarch64,
# each with its own static libcurl and TLS library, checks with `file` that each one is a
# statically linked executable of its architecture, and prints the size of each stripped
# binary. With --test, also runs the ARM builds' unit tests under qemu-user.
# Usage: devkit/build-arches.sh [--test]
# Build dirs: $UPDATE_BUILD_DIR (default build) for the host, build-armhf and build-aarch64
# beside it. Cross prefixes: $UPDATE_DEPS_ARMHF / $UPDATE_DEPS_AARCH64 (default
# build/deps-<arch>, built by devkit/build-cross-deps.sh when missing).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
run_tests=0
[ "${1:-}" = "--test" ] && run_tests=1
build=${UPDATE_BUILD_DIR:-$here/build}
top=$(dirname "$build")

# A step's output is kept out of the way while it works and shown when it fails, so that a
# compiler error reaches the terminal.
quiet() {
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/build-arches.XXXXXX")
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "build-arches: failed: $*" >&2
    exit 1
  fi
  rm -f "$log"
}

for pkg in g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user-static file; do
  dpkg -s "$pkg" >/dev/null 2>&1 || DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$pkg" >/dev/null
done

# The host build keeps the prefix it was configured with (devkit/setup's rule).
deps=${UPDATE_DEPS_PREFIX:-}
if [ -z "$deps" ] && [ -f "$build/CMakeCache.txt" ]; then
  cached=$(sed -n 's/^UPDATE_DEPS_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
  [ -n "$cached" ] && [ -f "$cached/lib/libcurl.a" ] && deps=$cached
fi
deps=${deps:-$build/deps}
quiet bash devkit/build-deps.sh "$deps"
quiet cmake -S . -B "$build" -G Ninja -DUPDATE_DEPS_PREFIX="$deps"
quiet ninja -C "$build" -j"${JOBS:-8}"

declare -A triplet=([armhf]=arm-linux-gnueabihf [aarch64]=aarch64-linux-gnu)
declare -A xdeps=([armhf]=${UPDATE_DEPS_ARMHF:-$build/deps-armhf}
                  [aarch64]=${UPDATE_DEPS_AARCH64:-$build/deps-aarch64})
for arch in armhf aarch64; do
  T=${triplet[$arch]}
  quiet bash devkit/build-cross-deps.sh "$T" "${xdeps[$arch]}"
  prefix=$(cd "${xdeps[$arch]}" && pwd)
  # the libraries found are cached: a build dir whose libcurl lies elsewhere starts over
  cache="$top/build-$arch/CMakeCache.txt"
  if [ -f "$cache" ] && ! grep -q "^UPDATE_CURL_LIB:FILEPATH=$prefix/" "$cache"; then
    rm -f "$cache"
  fi
  quiet cmake -S . -B "$top/build-$arch" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchains/$T.cmake" \
    -DUPDATE_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=MinSizeRel
  quiet ninja -C "$top/build-$arch" -j"${JOBS:-8}"
done

# What `file` must say of each binary: its machine, and no dynamic loader.
declare -A machine=([x86_64]='ELF 64-bit LSB executable, x86-64'
                    [armhf]='ELF 32-bit LSB executable, ARM, EABI5'
                    [aarch64]='ELF 64-bit LSB executable, ARM aarch64')
declare -A dir=([x86_64]=$build [armhf]=$top/build-armhf [aarch64]=$top/build-aarch64)
declare -A strip_tool=([x86_64]=strip [armhf]=arm-linux-gnueabihf-strip
                       [aarch64]=aarch64-linux-gnu-strip)
bad=0
printf '%-8s %-10s %s\n' arch stripped file
for arch in x86_64 armhf aarch64; do
  d=${dir[$arch]}
  for bin in "$d/src/update" "$d/tests/unit/unit_tests"; do
    desc=$(file -b "$bin")
    if [[ $desc != "${machine[$arch]}"* || $desc != *", statically linked"* ]]; then
      echo "build-arches: $bin is not a static $arch executable: $desc" >&2
      bad=1
    fi
  done
  "${strip_tool[$arch]}" -o "$d/update.stripped" "$d/src/update"
  printf '%-8s %-10s %s\n' "$arch" "$(stat -c %s "$d/update.stripped")" \
    "$(file -b "$d/update.stripped" | cut -d, -f1-2,4)"
done
[ $bad = 0 ] || exit 1

if [ "$run_tests" = 1 ]; then
  # qemu-user runs glibc's vfork-style clone as a plain fork, so posix_spawn cannot hand a
  # failed exec back to the parent there (the child exits 127 instead); that case runs on the
  # host build, whose C library code is the same.
  # Two more run on the host only, their causes seen but not yet pinned down: the watch's
  # child that ignores SIGTERM ends at once under qemu-user (the emulator's signal
  # disposition across exec), and on armhf the progress-file test's directory listing comes
  # back empty (a 32-bit readdir of the host's 64-bit ext4 directory cookies).
  emulator_only='RunProgram.ExitKillAndMissingProgram:WatchTest.ChildUpdaterIsWatchedThroughItsPublications'
  emulator_only+=':StatusFiles.ProgressFileIsReplacedAsAWhole'
  declare -A qemu=([armhf]=qemu-arm-static [aarch64]=qemu-aarch64-static)
  for arch in armhf aarch64; do
    echo "build-arches: unit tests of $arch under ${qemu[$arch]}"
    (cd "$top/build-$arch/tests/unit" &&
     "${qemu[$arch]}" ./unit_tests --gtest_brief=1 \
       "--gtest_filter=-Sandbox*:*/Sandbox*:Sandbox*/*:$emulator_only") || bad=1
  done
fi
exit $bad
