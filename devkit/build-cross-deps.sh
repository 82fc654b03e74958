#!/usr/bin/env bash
# Builds the static target libraries of a cross build of `update` from Debian's source
# packages, without multiarch packages (which would force the host's own libraries to
# other versions): mbed TLS, a minimal libcurl on top of it, Mini-XML, libsodium and
# GoogleTest.
# Usage: devkit/build-cross-deps.sh TRIPLET PREFIX
#   TRIPLET: arm-linux-gnueabihf or aarch64-linux-gnu
set -euo pipefail
T=$1
PREFIX=$2
here=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$PREFIX/.stamp-cross" ] && [ -f "$PREFIX/.stamp-zlib" ] && [ -f "$PREFIX/.stamp-sodium" ] &&
  { echo "cross deps for $T already in $PREFIX"; exit 0; }
command -v "$T-g++" >/dev/null || { echo "missing cross compiler $T-g++ (apt-get install g++-$T)" >&2; exit 1; }
mkdir -p "$PREFIX"
PREFIX=$(cd "$PREFIX" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/update-cross.XXXXXX")
trap 'rm -rf "$work"' EXIT
jobs=${JOBS:-$(nproc)}

if ! grep -rqs '^Types: deb-src' /etc/apt/sources.list.d/; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > /etc/apt/sources.list.d/debian-src.sources
  apt-get update -q
fi

fetch() { # fetch and unpack a Debian source package into $work/$1
  # the candidate's source can be missing from a mirror (a security update): take any other
  (cd "$work" && { apt-get source -q --download-only "$1" >/dev/null 2>&1 ||
    for v in $(apt-cache showsrc "$1" | sed -n 's/^Version: //p'); do
      apt-get source -q --download-only "$1=$v" >/dev/null 2>&1 && break
    done; } &&
   dpkg-source -x "$(ls "$1"_*.dsc | head -1)" "$1" >/dev/null)
}

# zlib: only the unit tests link it, as the independent reference of the boot environment's
# CRC. Stamped apart so that a prefix built before it gains it without a full rebuild.
if [ ! -f "$PREFIX/.stamp-zlib" ]; then
  fetch zlib
  (cd "$work/zlib" && CHOST="$T" CC="$T-gcc" AR="$T-ar" RANLIB="$T-ranlib" CFLAGS="-O2 -fPIC" \
     ./configure --static --prefix="$PREFIX" >/dev/null && make -s -j"$jobs" libz.a >/dev/null)
  mkdir -p "$PREFIX/lib" "$PREFIX/include"
  cp "$work/zlib/libz.a" "$PREFIX/lib/" && cp "$work/zlib/zlib.h" "$work/zlib/zconf.h" "$PREFIX/include/"
  touch "$PREFIX/.stamp-zlib"
fi
# libsodium: Ed25519 and BLAKE2b of the package signatures. Stamped apart, like zlib.
if [ ! -f "$PREFIX/.stamp-sodium" ]; then
  fetch libsodium
  (cd "$work/libsodium" && { [ -x configure ] || autoreconf -fi >/dev/null 2>&1; } &&
   ./configure -q --host="$T" CC="$T-gcc" --prefix="$PREFIX" --disable-shared --enable-static \
     --with-pic --disable-dependency-tracking >/dev/null &&
   make -s -j"$jobs" >/dev/null 2>&1 && make -s install >/dev/null 2>&1)
  touch "$PREFIX/.stamp-sodium"
fi
if [ -f "$PREFIX/.stamp-cross" ]; then echo "cross deps for $T completed in $PREFIX"; exit 0; fi

# mbed TLS: the small TLS library of the device build.
fetch mbedtls
make -s -C "$work/mbedtls/library" -j"$jobs" CC="$T-gcc" AR="$T-ar" CFLAGS="-O2 -fPIC" \
  libmbedcrypto.a libmbedx509.a libmbedtls.a >/dev/null
mkdir -p "$PREFIX/lib" "$PREFIX/include"
cp "$work"/mbedtls/library/lib*.a "$PREFIX/lib/"
cp -r "$work/mbedtls/include/mbedtls" "$work/mbedtls/include/psa" "$PREFIX/include/"

# libcurl: HTTP and HTTPS only.
fetch curl
(cd "$work/curl" && { [ -x configure ] || autoreconf -fi >/dev/null; } &&
 ./configure -q --host="$T" CC="$T-gcc" AR="$T-ar" RANLIB="$T-ranlib" --prefix="$PREFIX" --disable-shared --enable-static \
   --with-mbedtls="$PREFIX" --without-zlib --disable-ldap --disable-ldaps \
   --without-gssapi --without-libidn2 --without-libpsl --without-nghttp2 --without-brotli \
   --without-zstd --without-libssh2 --without-librtmp --enable-threaded-resolver \
   --disable-ftp --disable-tftp --disable-file --disable-dict --disable-gopher --disable-imap \
   --disable-pop3 --disable-rtsp --disable-smb --disable-smtp --disable-telnet --disable-mqtt \
   --disable-manual --without-ca-path --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt >/dev/null &&
 make -s -C lib -j"$jobs" >/dev/null && make -s -C lib install >/dev/null &&
 make -s -C include install >/dev/null)

# Mini-XML.
fetch mxml
(cd "$work/mxml" && ./configure -q --host="$T" CC="$T-gcc" --prefix="$PREFIX" --disable-shared \
   >/dev/null && make -s -j"$jobs" libmxml.a >/dev/null &&
 cp libmxml.a "$PREFIX/lib/" && cp mxml.h "$PREFIX/include/")

# GoogleTest from the sources Debian ships with libgtest-dev.
cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchains/$T.cmake" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
  -DBUILD_GMOCK=OFF >/dev/null
ninja -C "$work/gtest" install >/dev/null

touch "$PREFIX/.stamp-cross"
echo "cross deps for $T built in $PREFIX"
