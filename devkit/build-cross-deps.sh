#!/usr/bin/env bash
# Builds the static target libraries of a cross build of `update` from Debian's source
# packages, without multiarch packages (which would force the host's own libraries to
# other versions): mbed TLS, c-ares, a minimal libcurl on top of them, Mini-XML, libsodium,
# and for the unit tests zlib and GoogleTest. The prefix also serves as the sysroot of a
# packaging build (its lib/pkgconfig holds libcurl.pc, libcares.pc, mxml.pc, libsodium.pc).
# Usage: devkit/build-cross-deps.sh TRIPLET PREFIX
#   TRIPLET: arm-linux-gnueabihf or aarch64-linux-gnu
# Environment: UPDATE_CURL_CHUNK, UPDATE_CA_BUNDLE (devkit/deps-lib.sh), JOBS.
set -euo pipefail
T=$1
PREFIX=$2
HOST=$T
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=devkit/deps-lib.sh
. "$here/devkit/deps-lib.sh"
# One build of a prefix at a time: the packaging test and the large-package test may ask for
# it at once from two pytest workers.
mkdir -p "$(dirname "$PREFIX")"
exec 9>"$PREFIX.lock"
flock 9
[ -f "$PREFIX/.stamp-cross" ] && [ -f "$PREFIX/.stamp-zlib" ] && deps_sodium_current &&
  [ -f "$PREFIX/lib/pkgconfig/mxml.pc" ] &&
  deps_curl_current &&
  { echo "cross deps for $T already in $PREFIX"; exit 0; }
command -v "$T-g++" >/dev/null || { echo "missing cross compiler $T-g++ (apt-get install g++-$T)" >&2; exit 1; }
mkdir -p "$PREFIX/lib/pkgconfig" "$PREFIX/include"
PREFIX=$(cd "$PREFIX" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/update-cross.XXXXXX")
trap 'rm -rf "$work"' EXIT
jobs=${JOBS:-$(nproc)}
deps_source_repo

# zlib: only the unit tests link it, as the independent reference of the boot environment's
# CRC.
cross_zlib() {
  deps_fetch zlib
  (cd "$work/zlib" && CHOST="$T" CC="$T-gcc" AR="$T-ar" RANLIB="$T-ranlib" CFLAGS="-O2 -fPIC" \
     ./configure --static --prefix="$PREFIX" >/dev/null && make -s -j"$jobs" libz.a >/dev/null)
  cp "$work/zlib/libz.a" "$PREFIX/lib/" && cp "$work/zlib/zlib.h" "$work/zlib/zconf.h" "$PREFIX/include/"
  touch "$PREFIX/.stamp-zlib"
}

# mbed TLS: the small TLS library of the device build.
cross_mbedtls() {
  deps_fetch mbedtls
  make -s -C "$work/mbedtls/library" -j"$jobs" CC="$T-gcc" AR="$T-ar" CFLAGS="-O2 -fPIC" \
    libmbedcrypto.a libmbedx509.a libmbedtls.a >/dev/null
  cp "$work"/mbedtls/library/lib*.a "$PREFIX/lib/"
  cp -r "$work/mbedtls/include/mbedtls" "$work/mbedtls/include/psa" "$PREFIX/include/"
}

# Mini-XML, with the pkg-config file its own install would write.
cross_mxml() {
  deps_fetch mxml
  (cd "$work/mxml" && ./configure -q --host="$T" CC="$T-gcc" --prefix="$PREFIX" --disable-shared \
     >/dev/null && make -s -j"$jobs" libmxml.a >/dev/null &&
   cp libmxml.a "$PREFIX/lib/" && cp mxml.h "$PREFIX/include/" &&
   cp mxml.pc "$PREFIX/lib/pkgconfig/")
}

# GoogleTest from the sources Debian ships with libgtest-dev.
cross_gtest() {
  cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchains/$T.cmake" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DBUILD_GMOCK=OFF >/dev/null
  ninja -C "$work/gtest" install >/dev/null
}

[ -f "$PREFIX/.stamp-zlib" ] || cross_zlib
deps_sodium_current || deps_build_sodium
if [ ! -f "$PREFIX/.stamp-cross" ]; then
  cross_mbedtls
  cross_mxml
  cross_gtest
  touch "$PREFIX/.stamp-cross"
elif [ ! -f "$PREFIX/lib/pkgconfig/mxml.pc" ]; then
  cross_mxml # a prefix made before Mini-XML's pkg-config file was kept
fi
if ! deps_curl_current; then
  deps_build_cares
  deps_build_curl mbedtls
  deps_curl_stamp > "$PREFIX/.stamp-curl"
fi
echo "cross deps for $T built in $PREFIX"
