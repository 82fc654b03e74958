"""Small firmware packages for the system tests of installation and delegation.

Entries are placed by position as flash layout key 0 reads them: 0 boot loader, 2 config,
3 kernel, 4 program, 5 web client, 8 the package's own updater (web client + 3), 10 the
customization archive (web client + 5).
"""

from __future__ import annotations

import struct

import crcmod.predefined

_crc = crcmod.predefined.mkCrcFun("crc-32-mpeg")

UBOOT, CONFIG, KERNEL, PROGRAM, ACTIVEX, UPDATER, CUSTOM = 0, 2, 3, 4, 5, 8, 10

# A package's own updater that only records how it was started and exits with the status
# the test chose for "pkg_updater".
RECORDING_UPDATER = (b"#!/bin/sh\nNAME=pkg_updater\n. /standin/lib.sh\n"
                     b'standin_record "$0" "$@"\nstandin_status\n')


def build(images: dict[int, bytes], inner="INNER_NEW", pub="BNV21P02", boards=("N9000",),
          crc: int | None = None, count: int = 11) -> bytes:
    """A package holding `images` at their table positions; `crc` overrides the stored CRC."""
    table = []
    payload = b""
    offset = 4096
    for i in range(count):
        data = images.get(i, b"")
        name = f"img{i}.bin".encode() if data else b""
        table.append(struct.pack("<128sIIII", name, len(data), offset if data else 0,
                                 0x100000 * i if data else 0, 0))
        payload += data
        offset += len(data)
    stored = _crc(payload) if crc is None else crc
    head = f"{inner}$x${pub}${stored}".encode().ljust(256, b"\0")
    compat = "$".join(boards).encode().ljust(1792, b"\0")
    header = head + compat + struct.pack("<I", count) + b"".join(table)
    return header.ljust(4096, b"\0") + payload


def entries(package: bytes) -> list[tuple[int, int, int]]:
    """(length, offset, flash offset) of each table entry."""
    count = struct.unpack_from("<I", package, 2048)[0]
    return [struct.unpack_from("<128sIIII", package, 2052 + 144 * i)[1:4] for i in range(count)]
