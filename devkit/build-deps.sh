#!/usr/bin/env bash
# Builds the static libraries the fully static `update` needs and Debian does not ship
# as usable archives: a minimal libcurl (HTTP and HTTPS only, OpenSSL) from Debian's
# own source package, and libsodium from its. Result: $PREFIX/lib/libcurl.a, libsodium.a
# and their headers under $PREFIX/include.
# Usage: devkit/build-deps.sh [PREFIX]   (default: build/deps under the source tree)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
PREFIX=${1:-$here/build/deps}
HOST=${DEPS_HOST:-}            # e.g. arm-linux-gnueabihf for a cross build
mkdir -p "$PREFIX"
work=$(mktemp -d "${TMPDIR:-/tmp}/update-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT

ensure_deb_src() {
  if ! ls /etc/apt/sources.list.d/*src* >/dev/null 2>&1 && ! grep -rqs '^Types: deb-src' /etc/apt/sources.list.d/; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > /etc/apt/sources.list.d/debian-src.sources
    apt-get update -q
  fi
}

# --- libsodium (package signatures: Ed25519 and BLAKE2b) ---------------------------------
# Its own stamp and work directory, so that a prefix built before it gains it alone.
build_sodium() {
  [ -f "$PREFIX/lib/libsodium.a" ] && [ -f "$PREFIX/.stamp-sodium" ] && return 0
  ensure_deb_src
  mkdir -p "$work/sodium"
  (cd "$work/sodium" && apt-get source -q --download-only libsodium >/dev/null 2>&1 &&
   dpkg-source -x libsodium_*.dsc src >/dev/null 2>&1 &&
   cd src && { [ -x configure ] || autoreconf -fi >/dev/null 2>&1; } && ./configure -q --prefix="$PREFIX" ${HOST:+--host="$HOST" CC="$HOST-gcc"} \
     --disable-shared --enable-static --with-pic --disable-dependency-tracking >/dev/null &&
   make -s -j"$(nproc)" >/dev/null && make -s install >/dev/null)
  touch "$PREFIX/.stamp-sodium"
  echo "deps: built $PREFIX/lib/libsodium.a"
}
build_sodium

# --- libcurl -------------------------------------------------------------------------------
if [ -f "$PREFIX/lib/libcurl.a" ] && [ -f "$PREFIX/.stamp-curl" ]; then
  echo "deps: $PREFIX/lib/libcurl.a already built"; exit 0
fi
ensure_deb_src
cd "$work"
apt-get source -q --download-only curl >/dev/null
dpkg-source -x --skip-patches curl_*.dsc src >/dev/null 2>&1 || dpkg-source -x curl_*.dsc src >/dev/null
cd src
[ -x configure ] || autoreconf -fi >/dev/null
cross=()
if [ -n "$HOST" ]; then cross=(--host="$HOST" CC="$HOST-gcc" PKG_CONFIG="$HOST-pkg-config"); fi
./configure -q --prefix="$PREFIX" "${cross[@]}" --disable-shared --enable-static --with-pic \
  --with-openssl --with-zlib --disable-ldap --disable-ldaps --without-gssapi --without-libidn2 \
  --without-libpsl --without-nghttp2 --without-brotli --without-zstd --without-libssh2 \
  --without-librtmp --enable-threaded-resolver --disable-ftp --disable-tftp --disable-file \
  --disable-dict --disable-gopher --disable-imap --disable-pop3 --disable-rtsp --disable-smb \
  --disable-smtp --disable-telnet --disable-mqtt --disable-manual \
  --without-ca-path --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt >/dev/null
make -s -C lib -j"$(nproc)" >/dev/null
make -s -C lib install >/dev/null
make -s -C include install >/dev/null
touch "$PREFIX/.stamp-curl"
echo "deps: built $PREFIX/lib/libcurl.a"
