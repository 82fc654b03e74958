"""A package on a medium that another account can write, changed after its signature was
checked (signed build, -local): renamed over by a same-header copy carrying another kernel, or
its kernel bytes rewritten in place. The attacker is a real unprivileged uid; the change is
made when the log says "package signature good", and the run's first destructive step (the
stop of the daemons) waits until it is made. Either the checked kernel reaches flash, or the
run fails honestly; never the attacker's kernel with success."""

import os
import subprocess
import sys

import pytest

import pkgbuild
from pkgbuild import KERNEL
from test_install import IMAGES, direct_device
from test_signature import KEYS, SIGNED_BIN, minisign_sign

pytestmark = pytest.mark.skipif(not SIGNED_BIN.exists(), reason="signed build missing")

ATTACKER = 1000
USB = "/mnt/usb"
SWAPPED = f"{USB}/swapped"

# Runs as root only to open the two directories it works in (the sandbox's root lies under a
# private directory), then as the attacker's uid for everything else.
WATCHER = r"""
import os, sys, time
root, how, offset, replacement = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
usb = os.open(root + "/mnt/usb", os.O_RDONLY | os.O_DIRECTORY)
logs = os.open(root + "/var/log", os.O_RDONLY | os.O_DIRECTORY)
new = open(replacement, "rb").read()
os.setgroups([])
os.setgid(int(sys.argv[5]))
os.setuid(int(sys.argv[5]))
assert os.getuid() != 0 and os.geteuid() != 0
deadline = time.monotonic() + 60
seen = b""
while b"package signature good" not in seen:
    if time.monotonic() > deadline:
        sys.exit("no signature verdict in the log")
    try:
        fd = os.open("update.log", os.O_RDONLY, dir_fd=logs)
        seen = os.read(fd, 1 << 20)
        os.close(fd)
    except FileNotFoundError:
        pass
    time.sleep(0.002)
if how == "rename":
    fd = os.open("Program.bin.new", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=usb)
    os.write(fd, new)
    os.close(fd)
    os.rename("Program.bin.new", "Program.bin", src_dir_fd=usb, dst_dir_fd=usb)
else:
    fd = os.open("Program.bin", os.O_WRONLY, dir_fd=usb)
    os.pwrite(fd, new[offset:], offset)
    os.close(fd)
os.close(os.open("swapped", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=usb))
"""

# The daemons' stop is the run's first destructive step, after every check and before any
# image is read for flash: it waits for the attacker's change.
KILLALL_GATE = f"""#!/bin/sh
i=0
while [ ! -e {SWAPPED} ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done
exec /bin/killall.standin "$@"
"""


@pytest.fixture
def box(sandbox):
    sandbox.put("/bin/update", SIGNED_BIN.read_bytes(), 0o755)
    return sandbox


@pytest.mark.parametrize("how", ["rename", "in place"])
def test_package_changed_after_its_check_never_reaches_flash(box, tmp_path, how):
    direct_device(box)
    package = pkgbuild.build(IMAGES)
    length, offset, _ = pkgbuild.entries(package)[KERNEL]
    assert package[offset:offset + length] == IMAGES[KERNEL]
    attack = b"X" * length
    changed = package[:offset] + attack + package[offset + length:]  # the same header
    signed = tmp_path / "Program.bin"
    signed.write_bytes(package)
    minisign_sign(signed, KEYS / "release.key")
    box.put(f"{USB}/Program.bin", package)
    box.put(f"{USB}/Program.bin.minisig", (tmp_path / "Program.bin.minisig").read_bytes())
    box.mkdir("/var/log")
    # the medium is the attacker's: its directory and the package file
    for p in (USB, f"{USB}/Program.bin"):
        os.chown(box.host_path(p), ATTACKER, ATTACKER)
    os.chmod(box.host_path(USB), 0o755)
    killall = box.host_path("/bin/killall")
    box.put("/bin/killall.standin", killall.read_bytes(), 0o755)
    box.put("/bin/killall", KILLALL_GATE, 0o755)
    (tmp_path / "changed.bin").write_bytes(changed)

    watcher = subprocess.Popen(
        [sys.executable, "-c", WATCHER, str(box.root), how.split()[0], str(offset),
         str(tmp_path / "changed.bin"), str(ATTACKER)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        res = box.run(["update", "-local", USB, "all", "-w"], daemons=True, timeout=90)
    finally:
        out, _ = watcher.communicate(timeout=70)
    assert watcher.returncode == 0, out.decode()

    # the attack happened, after the check and before the first destructive step
    assert res.exists(SWAPPED)
    assert box.host_path(f"{USB}/Program.bin").read_bytes() == changed
    assert "package signature good" in res.log
    flash = res.file("/dev/mtd4")
    assert attack not in (flash or b"")
    if how == "rename":
        # the run reads the file it opened for its check to the end: the checked kernel
        assert res.rc == 0, res.stdout
        assert flash == IMAGES[KERNEL]
    else:
        # bytes changed under the open file are refused where they are used, before the erase
        assert res.rc != 0, res.stdout
        assert "changed since its check: the image at" in res.stdout
        assert "done!" not in res.stdout
        assert flash is None
