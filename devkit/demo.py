"""Shows the tool at work in the device sandbox: the usage text, the version report and, when
the package builder of the system tests is there, a whole update over TFTP; with the signed
build (devkit/setup's build-signed) also a signed update and a refused tampered package."""

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "system"))

from sandbox import Sandbox, tftp_service  # noqa: E402

try:
    import pkgbuild  # noqa: E402
except ImportError:
    pkgbuild = None


def show(res, argv, stderr=True) -> None:
    print(f"device# {' '.join(argv)}")
    out = res.stdout + (res.stderr if stderr else "")
    sys.stdout.write(out if out.endswith("\n") or not out else out + "\n")
    if res.rebooted:
        print("[the device rebooted]\n")
    else:
        print(f"[exit status {res.rc}]\n")


def device(box: Sandbox) -> None:
    box.put("/.version", "PUB:BNV21P01\nINN:V5.2.0.1.240302\nBUILD:2024-03-02 09:05:07\n")
    box.put("/proc/board_type", "N9000\n")
    box.put("/proc/uboot_rev", "2016.11-r7\n")
    box.put("/proc/cmdline", "console=ttyS0 root=/dev/mtdblock5 rootfstype=squashfs\n")
    box.put("/proc/mtd", "dev:    size   erasesize  name\n" + "".join(
        f'mtd{i}: 00100000 00020000 "p{i}"\n' for i in range(8)))
    box.put("/proc/rmc/test", "")


def whole_update(box: Sandbox) -> None:
    if pkgbuild is None:
        print("(a whole update needs tests/system/pkgbuild.py, the package builder)")
        return
    images = {pkgbuild.KERNEL: b"K" * 3000, pkgbuild.PROGRAM: b"P" * 5000,
              pkgbuild.ACTIVEX: b"W" * 700}
    # no flash in the sandbox: the flash applets and NAND tools only record their calls
    box.put_standin("/tmp/busybox", "flash_applet")
    with tempfile.TemporaryDirectory() as srv:
        (Path(srv) / "Program.bin").write_bytes(pkgbuild.build(images, pub="BNV21P02"))
        argv = ["update", "-tftp", "127.0.0.1", "all"]
        res = box.run(argv, services=[tftp_service(srv)], daemons=True, pid1_reboots=True,
                      timeout=90)
    # (standard error holds killall's complaints: the sandbox has no JFFS2 collector threads)
    show(res, argv, stderr=False)
    print("What the device's tools were asked to do:")
    for name, call in res.all_calls():
        print(f"  {name:14} {' '.join(call)}")
    print(f"Application processes stopped by: {res.daemons_ended}")
    if res.sigterms:
        print(f"Reboot request (SIGTERM to PID 1) after {res.sigterms[0]:.1f} s")
    rate = res.file("/tmp/update_rate.log")
    print(f"Progress file /tmp/update_rate.log: {rate.decode() if rate else None}")
    print("Last records of /var/log/update.log:")
    for line in (res.log or "").splitlines()[-6:]:
        print(f"  {line}")


SIGNED = Path(os.environ.get("UPDATE_SIGNED_BUILD_DIR",
                             Path(__file__).resolve().parents[1] / "build-signed"))


def signed_updates(box: Sandbox) -> None:
    """The signed build fetches Program.bin.minisig beside the package and checks it first."""
    update, key = SIGNED / "src" / "update", SIGNED / "keys" / "release.key"
    if pkgbuild is None or not update.exists() or not key.exists():
        print("(signed updates need the signed build: bash devkit/setup)")
        return
    box.put("/bin/update", update.read_bytes(), 0o755)
    images = {pkgbuild.KERNEL: b"K" * 3000, pkgbuild.PROGRAM: b"P" * 5000}
    with tempfile.TemporaryDirectory() as srv:
        pkg = Path(srv) / "Program.bin"
        pkg.write_bytes(pkgbuild.build(images, pub="BNV21P02"))
        subprocess.run(["minisign", "-S", "-s", str(key), "-m", str(pkg), "-t", "demo release"],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        for title, spoil in (("a signed package", False),
                             ("the same package with one header byte changed", True)):
            if spoil:
                data = bytearray(pkg.read_bytes())
                data[1000] ^= 1  # the board list: the CRC does not cover it, the signature does
                pkg.write_bytes(data)
            print(f"-- signed build, {title}:")
            argv = ["update", "-tftp", "127.0.0.1", "all", "-check"]
            res = box.run(argv, services=[tftp_service(srv)], daemons=True, timeout=90)
            show(res, argv, stderr=False)
            # this run's records only (the log keeps the earlier runs'), one per line
            log = res.log or ""
            log = log[log.rfind("Start update process"):]
            for rec in re.split(r"(?=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\[)", log):
                if "package signature" in rec and "\n" not in rec.strip():
                    print(f"  log: {rec.strip()}")
            print(f"  daemons stopped: {res.daemons_ended or 'none'}\n")


def main() -> int:
    box = Sandbox()
    try:
        device(box)
        for argv in (["update", "-h"], ["update", "-v"]):
            show(box.run(argv), argv)
        whole_update(box)
        signed_updates(box)
    finally:
        box.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
