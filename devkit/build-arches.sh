#!/usr/bin/env bash
# Builds the fully static `update` for the host (x86_64), 32-bit ARM (armhf) and aarch64,
# each with its own static libcurl and TLS library, and prints the size of each stripped
# binary. With --test, also runs each build's unit tests (ARM ones under qemu-user).
# Usage: devkit/build-arches.sh [--test]   (build dirs: build, build-armhf, build-aarch64)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
run_tests=0
[ "${1:-}" = "--test" ] && run_tests=1

for pkg in g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user-static; do
  dpkg -s "$pkg" >/dev/null 2>&1 || DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$pkg" >/dev/null
done

bash devkit/build-deps.sh build/deps
cmake -S . -B build -G Ninja -DUPDATE_DEPS_PREFIX="$here/build/deps" >/dev/null
ninja -C build >/dev/null

declare -A triplet=([armhf]=arm-linux-gnueabihf [aarch64]=aarch64-linux-gnu)
for arch in armhf aarch64; do
  T=${triplet[$arch]}
  bash devkit/build-cross-deps.sh "$T" "build/deps-$arch"
  cmake -S . -B "build-$arch" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchains/$T.cmake" \
    -DUPDATE_DEPS_PREFIX="$here/build/deps-$arch" -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
  ninja -C "build-$arch" >/dev/null
done

printf '%-8s %-10s %s\n' arch stripped file
for d in build build-armhf build-aarch64; do
  arch=${d#build-}; [ "$d" = build ] && arch=x86_64
  strip_tool=strip
  case $arch in armhf) strip_tool=arm-linux-gnueabihf-strip ;; aarch64) strip_tool=aarch64-linux-gnu-strip ;; esac
  "$strip_tool" -o "$d/update.stripped" "$d/src/update"
  printf '%-8s %-10s %s\n' "$arch" "$(stat -c %s "$d/update.stripped")" "$(file -b "$d/src/update" | cut -d, -f1-2,4)"
done

if [ "$run_tests" = 1 ]; then
  for d in build-armhf build-aarch64; do
    ctest --test-dir "$d" -L unit --output-on-failure
  done
fi
