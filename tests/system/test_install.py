"""A whole update in the device sandbox: fetch, checks, the hand-over to the package's own
updater, and the direct installation with the NAND tools as recording stand-ins."""

import pytest

import pkgbuild
from pkgbuild import ACTIVEX, KERNEL, PROGRAM, RECORDING_UPDATER, UPDATER
from sandbox import tftp_service

LAUNCH = "chmod +x /tmp/busybox; /tmp/busybox update -local /tmp/ all  -w -loop"


def device(sandbox, version="BNV21P01"):
    sandbox.put("/proc/board_type", "N9000\n")
    sandbox.put("/proc/uboot_rev", "2010.06\n")
    sandbox.put("/proc/cmdline", "console=ttyS0 root=/dev/mtdblock5 rootfstype=squashfs\n")
    sandbox.put("/proc/mtd", "dev:    size   erasesize  name\n" + "".join(
        f'mtd{i}: 00100000 00020000 "p{i}"\n' for i in range(8)))
    sandbox.put("/proc/rmc/test", "")
    sandbox.put("/.version", f"PUB:{version}\nINN:INNER_OLD\nBUILD:2024-01-02 03:04:05\n")


def serve(tmp_path, package):
    (tmp_path / "Program.bin").write_bytes(package)
    return [tftp_service(tmp_path)]


def test_handover_to_the_packages_updater(sandbox, tmp_path):
    device(sandbox)
    package = pkgbuild.build({KERNEL: b"K" * 3000, PROGRAM: b"P" * 5000, ACTIVEX: b"W" * 700,
                              UPDATER: RECORDING_UPDATER})
    res = sandbox.run(["update", "-tftp", "127.0.0.1", "all"], services=serve(tmp_path, package),
                      daemons=True, timeout=60)
    print(res.stdout)
    print(res.log)
    print(res.all_calls())
    assert res.rc == 0
