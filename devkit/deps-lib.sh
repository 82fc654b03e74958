# Library builds shared by devkit/build-deps.sh (host) and devkit/build-cross-deps.sh (ARM):
# one function per library, each building one static archive from Debian's source package
# into $PREFIX. Sourced, not run. The caller sets PREFIX, work (a scratch directory), jobs,
# and HOST (a cross triplet, empty for the host).

# The chunk libcurl hands the write callback and the buffer it reads into. The tool pauses
# 1 ms after every chunk; with libcurl's default of 16 KiB that pause alone caps a download at
# 16 MB/s. Chosen by bench/http_download.py (see bench/README.md).
: "${UPDATE_CURL_CHUNK:=1048576}"
# Today's trust store of the device; a build setting of the tool as well (UPDATE_CA_BUNDLE).
: "${UPDATE_CA_BUNDLE:=/etc/ssl/certs/ca-certificates.crt}"
deps_patches=$(cd "$(dirname "${BASH_SOURCE[0]}")/patches" && pwd)

deps_source_repo() { # Debian's source packages must be listed for apt-get source
  if ! ls /etc/apt/sources.list.d/*src* >/dev/null 2>&1 &&
     ! grep -rqs '^Types: deb-src' /etc/apt/sources.list.d/; then
    echo "setup: adding a deb-src source (/etc/apt/sources.list.d/debian-src.sources) for apt-get source" >&2
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/debian-src.sources
    apt-get update -q
  fi
}

deps_fetch() { # fetch and unpack a Debian source package into $work/$1
  # the candidate's source can be missing from a mirror (a security update): take any other
  (cd "$work" && { apt-get source -q --download-only "$1" >/dev/null 2>&1 ||
    for v in $(apt-cache showsrc "$1" | sed -n 's/^Version: //p'); do
      apt-get source -q --download-only "$1=$v" >/dev/null 2>&1 && break
    done; } &&
   dpkg-source -x "$(ls "$1"_*.dsc | head -1)" "$1" >/dev/null 2>&1)
}

deps_cross_env() { # the cross tools as configure variables, nothing for the host
  [ -n "$HOST" ] && printf '%s\n' --host="$HOST" CC="$HOST-gcc" AR="$HOST-ar" \
    RANLIB="$HOST-ranlib"
  return 0
}

# c-ares: libcurl's resolver. It reads /etc/resolv.conf and /etc/hosts itself, so a static
# tool resolves names on a device that has no glibc name-service modules.
deps_build_cares() {
  deps_fetch c-ares
  local cross
  mapfile -t cross < <(deps_cross_env)
  (cd "$work/c-ares" &&
   ./configure -q --prefix="$PREFIX" "${cross[@]}" --disable-shared --enable-static --with-pic \
     --disable-tests >/dev/null &&
   make -s -C src/lib -j"$jobs" >/dev/null && make -s -C src/lib install >/dev/null &&
   make -s -C include install >/dev/null &&
   mkdir -p "$PREFIX/lib/pkgconfig" && cp libcares.pc "$PREFIX/lib/pkgconfig/")
}

# libsodium: Ed25519 and BLAKE2b of the package signatures. Stamped apart from libcurl, so a
# prefix built before it gains it alone.
deps_sodium_current() { [ -f "$PREFIX/lib/libsodium.a" ] && [ -f "$PREFIX/.stamp-sodium" ]; }
deps_build_sodium() {
  deps_fetch libsodium
  local cross
  mapfile -t cross < <(deps_cross_env)
  (cd "$work/libsodium" && { [ -x configure ] || autoreconf -fi >/dev/null 2>&1; } &&
   ./configure -q --prefix="$PREFIX" "${cross[@]}" --disable-shared --enable-static --with-pic \
     --disable-dependency-tracking >/dev/null &&
   make -s -j"$jobs" >/dev/null 2>&1 && make -s install >/dev/null 2>&1) &&
    touch "$PREFIX/.stamp-sodium"
}

# libcurl: HTTP and HTTPS only, c-ares resolver, large write chunks, and a TLS read that fills
# the buffer from every record already received (a record is at most 16 KiB; without it an
# HTTPS download pauses after every 16 KiB whatever the chunk). $1: openssl or mbedtls.
deps_build_curl() {
  local tls=$1 cross tlsopt
  mapfile -t cross < <(deps_cross_env)
  if [ "$tls" = mbedtls ]; then
    tlsopt=(--with-mbedtls="$PREFIX" --without-zlib)
  else
    tlsopt=(--with-openssl --with-zlib)
  fi
  deps_fetch curl
  (cd "$work/curl" && patch -s -p1 < "$deps_patches/curl-tls-fill-buffer.patch" &&
   { [ -x configure ] || autoreconf -fi >/dev/null; } &&
   ./configure -q --prefix="$PREFIX" "${cross[@]}" --disable-shared --enable-static --with-pic \
     CPPFLAGS="-DCURL_MAX_WRITE_SIZE=$UPDATE_CURL_CHUNK" "${tlsopt[@]}" \
     --enable-ares="$PREFIX" --disable-threaded-resolver \
     --disable-ldap --disable-ldaps --without-gssapi --without-libidn2 --without-libpsl \
     --without-nghttp2 --without-brotli --without-zstd --without-libssh2 --without-librtmp \
     --disable-ftp --disable-tftp --disable-file --disable-dict --disable-gopher \
     --disable-imap --disable-pop3 --disable-rtsp --disable-smb --disable-smtp \
     --disable-telnet --disable-mqtt --disable-manual \
     --without-ca-path --with-ca-bundle="$UPDATE_CA_BUNDLE" >/dev/null &&
   make -s -C lib -j"$jobs" >/dev/null && make -s -C lib install >/dev/null &&
   make -s -C include install >/dev/null &&
   mkdir -p "$PREFIX/lib/pkgconfig" && cp libcurl.pc "$PREFIX/lib/pkgconfig/")
}

# What the libcurl in a prefix was built with; a prefix built otherwise is rebuilt.
deps_curl_stamp() { echo "c-ares tls-fill chunk=$UPDATE_CURL_CHUNK ca=$UPDATE_CA_BUNDLE"; }
deps_curl_current() {
  [ -f "$PREFIX/lib/libcurl.a" ] && [ -f "$PREFIX/.stamp-curl" ] &&
    [ "$(cat "$PREFIX/.stamp-curl")" = "$(deps_curl_stamp)" ]
}
