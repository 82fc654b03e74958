"""Runs a few command lines of the tool in the device sandbox and shows what they print."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "system"))

from sandbox import Sandbox  # noqa: E402


def show(box: Sandbox, argv: list[str]) -> None:
    res = box.run(argv)
    print(f"device# {' '.join(argv)}")
    sys.stdout.write(res.stdout + res.stderr)
    print(f"[exit status {res.rc}]\n")


def main() -> int:
    box = Sandbox()
    try:
        box.put("/.version", "PUB:V5.2.0.1\nINN:V5.2.0.1.240302\nBUILD:2024-03-02 09:05:07\n")
        box.put("/proc/board_type", "N9000\n")
        box.put("/proc/uboot_rev", "U-Boot 2016.11 rev 7\n")
        show(box, ["update", "-h"])
        show(box, ["update", "-v"])
    finally:
        box.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
