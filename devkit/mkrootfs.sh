#!/usr/bin/env bash
# Builds the device sandbox's root file system: busybox-static and its applet links, dash as
# /bin/sh (busybox's own sh runs its applets before PATH, so a stand-in named like an applet
# would never be reached), the recording stand-ins of devkit/standins for the tools only the
# device has, and the small /etc and /dev a device has. The tool itself is not part of it: the
# test fixture copies the freshly built binary into each sandbox.
# Usage: devkit/mkrootfs.sh [OUTDIR]   (default: build/rootfs under the source tree)
# Prints OUTDIR; rebuilds only when this script, a stand-in, busybox or dash changed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../build/rootfs}
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")

busybox=$(command -v busybox || true)
[ -n "$busybox" ] || busybox=/bin/busybox
dash=/bin/dash
for f in "$busybox" "$dash"; do
    [ -x "$f" ] || { echo "mkrootfs: $f missing (apt-get install busybox-static dash)" >&2; exit 1; }
done
if ! "$busybox" --list >/dev/null 2>&1 ||
    [[ "$(LC_ALL=C ldd "$busybox" 2>&1 || true)" != *"not a dynamic executable"* ]]; then
    echo "mkrootfs: $busybox is not a static busybox (apt-get install busybox-static)" >&2
    exit 1
fi

# one builder at a time (parallel test workers may all ask for it)
exec 9>"$out.lock"
flock 9
stamp=$(cat "$0" "$here"/standins/* "$busybox" "$dash" | sha256sum | cut -d' ' -f1)
if [ -f "$out/.stamp" ] && [ "$(cat "$out/.stamp")" = "$stamp" ]; then
    echo "$out"
    exit 0
fi

tmp=$(mktemp -d "$out.new.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
r=$tmp
mkdir -p "$r"/{bin,sbin,usr/bin,usr/sbin,etc,dev,proc,realproc,tmp,root,mnt,var/log,var/runtime/log,standin/seed/proc,standin/seed/tmp,standin/exit}
chmod 0755 "$r"
chmod 1777 "$r/tmp"

# busybox and its applets; the stand-ins below take the place of some of them
install -m 0755 "$busybox" "$r/bin/busybox.real"
while read -r path; do
    case "${path##*/}" in sh | ash | hush | pidof | killall | reboot | busybox | linuxrc | mount) continue ;; esac
    [ -e "$r/$path" ] && continue
    ln -s /bin/busybox.real "$r/$path"
done < <("$busybox" --list-full)

# dash as the system shell, with the shared libraries it loads
install -m 0755 "$dash" "$r/bin/dash"
ln -s dash "$r/bin/sh"
ldd "$dash" | awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }' | sort -u |
    while read -r lib; do
        mkdir -p "$r$(dirname "$lib")"
        cp -L "$lib" "$r$lib"
    done

# stand-ins for what only the device has
s=$here/standins
install -m 0644 "$s/lib.sh" "$r/standin/lib.sh"
install -m 0755 "$s/init" "$r/init"
for t in pidof killall reboot busybox mount; do install -m 0755 "$s/$t" "$r/bin/$t"; done
for t in loadtools flash_tool daemon core; do install -m 0755 "$s/$t" "$r/usr/bin/$t"; done
for t in nandwrite nandwrite_mboot ubiupdatevol; do install -m 0755 "$s/$t" "$r/usr/sbin/$t"; done

# device nodes and the files the C library looks at
mknod -m 0666 "$r/dev/null" c 1 3
mknod -m 0666 "$r/dev/zero" c 1 5
mknod -m 0666 "$r/dev/random" c 1 8
mknod -m 0666 "$r/dev/urandom" c 1 9
cat >"$r/etc/hosts" <<'HOSTS'
127.0.0.1	localhost
::1	localhost ip6-localhost ip6-loopback
HOSTS
cat >"$r/etc/nsswitch.conf" <<'NSS'
passwd: files
group: files
hosts: files
NSS
echo 'root:x:0:0:root:/root:/bin/sh' >"$r/etc/passwd"
echo 'root:x:0:' >"$r/etc/group"

echo "$stamp" >"$r/.stamp"
rm -rf "$out.old"
[ -e "$out" ] && mv "$out" "$out.old"
mv "$tmp" "$out"
trap - EXIT
rm -rf "$out.old"
echo "$out"
