#!/usr/bin/env bash
# Builds the static libraries the fully static `update` needs and Debian does not ship
# as usable archives, from Debian's own source packages: c-ares (the resolver) and a minimal
# libcurl on top of it (HTTP and HTTPS only, OpenSSL). Result: $PREFIX/lib/libcares.a,
# $PREFIX/lib/libcurl.a, their headers and pkg-config files.
# This private prefix is one way to give the build its libraries (the static device build);
# a distribution's build system gives its own through pkg-config instead (README.md).
# Usage: devkit/build-deps.sh [PREFIX]   (default: build/deps under the source tree)
# Environment: UPDATE_CURL_CHUNK, UPDATE_CA_BUNDLE (devkit/deps-lib.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
PREFIX=${1:-$here/build/deps}
HOST=${DEPS_HOST:-}            # e.g. arm-linux-gnueabihf for a cross build
# shellcheck source=devkit/deps-lib.sh
. "$here/devkit/deps-lib.sh"
if deps_curl_current; then
  echo "deps: $PREFIX/lib/libcurl.a already built"; exit 0
fi
mkdir -p "$PREFIX"
PREFIX=$(cd "$PREFIX" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/update-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
jobs=${JOBS:-$(nproc)}

deps_source_repo
deps_build_cares
deps_build_curl openssl
deps_curl_stamp > "$PREFIX/.stamp-curl"
echo "deps: built $PREFIX/lib/libcurl.a"
