#!/usr/bin/env bash
# Buildroot post-image script: packs (and signs) Program.bin from a manifest with the host's
# fwpack (host-nvr-update) at the end of an image build.
#
#   BR2_PACKAGE_HOST_NVR_UPDATE=y
#   BR2_ROOTFS_POST_IMAGE_SCRIPT="package/nvr-update/post-image.sh"
#   BR2_ROOTFS_POST_SCRIPT_ARGS="board/nvr/manifest.toml"
#
# The manifest names the images relative to itself (point them at $BINARIES_DIR with
# absolute paths or a link). The key comes from the environment, never from the
# configuration: NVR_FWPACK_SIGNING_KEY (empty: unsigned), NVR_FWPACK_PASSWORD_FILE,
# NVR_FWPACK_TRUSTED_COMMENT. Writes $BINARIES_DIR/Program.bin and its .minisig.
set -euo pipefail

manifest=${1:?usage: post-image.sh MANIFEST (BR2_ROOTFS_POST_SCRIPT_ARGS)}
fwpack=${HOST_DIR:?run by Buildroot}/bin/fwpack
out=${BINARIES_DIR:?run by Buildroot}/Program.bin

args=(create --manifest "$manifest" --force -o "$out")
if [ -n "${NVR_FWPACK_SIGNING_KEY:-}" ]; then
  args+=(--sign "$NVR_FWPACK_SIGNING_KEY"
         --trusted "${NVR_FWPACK_TRUSTED_COMMENT:-$(basename "$out") $(date -u +%Y%m%d%H%M%S)}")
  if [ -n "${NVR_FWPACK_PASSWORD_FILE:-}" ]; then
    args+=(--password-file "$NVR_FWPACK_PASSWORD_FILE")
  fi
fi
"$fwpack" "${args[@]}"
"$fwpack" verify "$out"
