#!/bin/sh
# Unpacks Debian's stock kernel package into a directory without installing it, so the virtual
# device boots the same kernel and MTD modules on every machine. Installing linux-image-amd64
# instead would pull systemd, udev and initramfs-tools into the build host.
#
# usage: fetch-kernel.sh DIR     (DIR/boot/vmlinuz-KVER, DIR/lib/modules/KVER, DIR/KVER)
# Prints the kernel version. Does nothing when DIR already holds an unpacked kernel.
set -eu
dir=${1:?usage: fetch-kernel.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# One unpacker at a time: parallel test workers may all ask for the kernel.
exec 9>"$dir.lock"
flock 9

if [ -s "$dir/KVER" ] && [ -d "$dir/lib/modules/$(cat "$dir/KVER")" ]; then
    cat "$dir/KVER"
    exit 0
fi

kernel_pkg() {
    apt-cache depends linux-image-amd64 2>/dev/null | grep -o 'linux-image-[0-9][^ ]*' | head -1
}
pkg=$(kernel_pkg || true)
if [ -z "$pkg" ]; then
    apt-get update -qq >&2
    pkg=$(kernel_pkg)
fi
kver=${pkg#linux-image-}

PATH=$PATH:/usr/sbin:/sbin
# apt-get download writes into the current directory, which the _apt user must be able to reach.
work=$(mktemp -d /tmp/kernel-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
(cd "$work" && apt-get download -q -o APT::Sandbox::User=root "$pkg" >&2)
rm -rf "$dir/boot" "$dir/lib"
dpkg-deb -x "$work"/"$pkg"_*.deb "$dir"
# busybox depmod: kmod is not on every build host.
busybox depmod -b "$dir" "$kver"
echo "$kver" >"$dir/KVER"
echo "$kver"
