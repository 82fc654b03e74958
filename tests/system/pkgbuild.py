"""Small firmware packages for the system and VM tests of installation and delegation, built
by the release tool fwpack (so that the tool and the updater can never disagree).

Entries sit at the positions of flash layout key 0: 0 boot loader, 2 config, 3 kernel,
4 program, 5 web client, 8 the package's own updater (web client + 3), 10 the customization
archive (web client + 5).
"""

from __future__ import annotations

import os
import struct
import subprocess
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("UPDATE_BUILD_DIR", REPO / "build")).resolve()
FWPACK = BUILD / "tools" / "fwpack" / "fwpack"

UBOOT, CONFIG, KERNEL, PROGRAM, ACTIVEX, UPDATER, CUSTOM = 0, 2, 3, 4, 5, 8, 10


def build(images: dict[int, bytes], inner="INNER_NEW", pub="BNV21P02", boards=("N9000",),
          crc: int | None = None, count: int = 11, no_crc: bool = False) -> bytes:
    """A package holding `images` at their table positions; `crc` overrides the stored CRC,
    `no_crc` leaves the crcSum field out of the head text."""
    with tempfile.TemporaryDirectory() as work:
        # --force: some fixtures carry an image larger than its partition on purpose, to
        # prove the device's refusal (fwpack warns of it on standard error)
        args = [str(FWPACK), "create", "--key", "0", "-o", f"{work}/Program.bin", "--force",
                "--inner", inner, "--pub", pub, "--count", str(count)]
        for board in boards:
            args += ["--board", board]
        for pos, data in sorted(images.items()):
            path = Path(work) / f"img{pos}.bin"
            path.write_bytes(data)
            args += ["--image", f"{pos}={path}"]
        if crc is not None:
            args += ["--crc", str(crc)]
        if no_crc:
            args.append("--no-crc")
        subprocess.run(args, check=True, capture_output=True)
        return (Path(work) / "Program.bin").read_bytes()


def entries(package: bytes) -> list[tuple[int, int, int]]:
    """(length, offset, flash offset) of each table entry."""
    count = struct.unpack_from("<I", package, 2048)[0]
    return [struct.unpack_from("<128sIIII", package, 2052 + 144 * i)[1:4] for i in range(count)]


def set_entry(package: bytes, pos: int, length: int | None = None, offset: int | None = None,
              flash_offset: int | None = None) -> bytes:
    """The package with fields of entry `pos` rewritten (the header is outside the CRC)."""
    pkg = bytearray(package)
    at = 2052 + 144 * pos + 128
    old = struct.unpack_from("<III", pkg, at)
    new = [old[i] if v is None else v for i, v in enumerate((length, offset, flash_offset))]
    struct.pack_into("<III", pkg, at, *new)
    return bytes(pkg)
