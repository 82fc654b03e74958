"""Runs a few command lines of the tool in the device sandbox and shows what they print."""

import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "system"))

import pkgbuild  # noqa: E402
from sandbox import Sandbox, tftp_service  # noqa: E402


def show(box: Sandbox, argv: list[str], **run_kwargs):
    res = box.run(argv, **run_kwargs)
    print(f"device# {' '.join(argv)}")
    sys.stdout.write(res.stdout + res.stderr)
    print(f"\n[exit status {res.rc}]\n")
    return res


def whole_update(box: Sandbox) -> None:
    """update -tftp 127.0.0.1 all: a package served by TFTP on the device's loopback, fetched,
    checked and written partition by partition; the NAND tools and the flash applets are
    recording stand-ins (the sandbox has no flash), PID 1 takes the reboot request."""
    box.put("/proc/cmdline", "console=ttyS0 root=/dev/mtdblock5 rootfstype=squashfs\n")
    box.put("/proc/mtd", "dev:    size   erasesize  name\n" + "".join(
        f'mtd{i}: 00100000 00020000 "p{i}"\n' for i in range(8)))
    box.put("/proc/rmc/test", "")
    box.put_standin("/tmp/busybox", "flash_applets")
    with tempfile.TemporaryDirectory() as served:
        package = pkgbuild.build(
            {pkgbuild.KERNEL: b"K" * 3000, pkgbuild.PROGRAM: b"P" * 5000,
             pkgbuild.ACTIVEX: b"W" * 700},
            inner="V5.2.0.2.240401", pub="BNV21P02", boards=("N9000",))
        (Path(served) / "Program.bin").write_bytes(package)
        res = show(box, ["update", "-tftp", "127.0.0.1", "all"],
                   services=[tftp_service(served)], daemons=True, timeout=90)
    print("device tools the update ran:")
    for name, argv in res.all_calls():
        print(f"  {name:14} {' '.join(argv)}")
    print(f"reboot requests seen by PID 1 (seconds after start): "
          f"{', '.join(f'{t:.1f}' for t in res.sigterms)}")
    print(f"/tmp/update_rate.log: {res.file('/tmp/update_rate.log').decode()}")
    record = res.file("/var/runtime/log/update_record.log")
    print("/var/runtime/log/update_record.log:")
    sys.stdout.write((record or b"(none)\n").decode())


def main() -> int:
    box = Sandbox()
    try:
        box.put("/.version", "PUB:BNV21P01\nINN:V5.2.0.1.240302\nBUILD:2024-03-02 09:05:07\n")
        box.put("/proc/board_type", "N9000\n")
        box.put("/proc/uboot_rev", "U-Boot 2016.11 rev 7\n")
        show(box, ["update", "-h"])
        show(box, ["update", "-v"])
        whole_update(box)
    finally:
        box.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
