"""fwpack check against the device: the same table of packages through "fwpack check" on the
host and "update -local /mnt all -check" in the device sandbox reaches the same verdict, exit
status and result line."""

import re
import subprocess

import pytest

import pkgbuild
from pkgbuild import FWPACK
from test_install import IMAGES, device
from test_install_plan import past_the_end

IDENTITY = ["--board", "N9000", "--pub", "BNV21P01", "--inner", "INNER_OLD",
            "--uboot-rev", "2010.06"]

# name, package bytes, forced, expected result line
PACKAGES = [
    ("newer", lambda: pkgbuild.build(IMAGES), False, "0 verified"),
    ("test build", lambda: pkgbuild.build(IMAGES, pub="BNV20T"), False, "0 verified"),
    ("other board", lambda: pkgbuild.build(IMAGES, boards=("N8000", "N9000X")), False,
     "-3 board"),
    ("not newer", lambda: pkgbuild.build(IMAGES, pub="BNV21P01"), False, "-2 not-newer"),
    ("not newer, forced", lambda: pkgbuild.build(IMAGES, pub="BNV21P01"), True, "0 verified"),
    ("version not parsed", lambda: pkgbuild.build(IMAGES, pub="garbage"), False,
     "-2 not-newer"),
    ("bad CRC", lambda: pkgbuild.build(IMAGES, crc=7), False, "-4 crc"),
    ("cut table", lambda: pkgbuild.build(IMAGES)[:2050], False, "-1 bad-package"),
    # the table lies outside the CRC: the device's plan refuses ranges it does not cover
    ("image in the header",
     lambda: pkgbuild.set_entry(pkgbuild.build(IMAGES), pkgbuild.KERNEL, offset=3636), False,
     "-1 plan-refused"),
    ("image past the end", lambda: past_the_end(pkgbuild.build(IMAGES), pkgbuild.PROGRAM),
     False, "-1 plan-refused"),
]


@pytest.mark.parametrize("name,make,forced,result", PACKAGES, ids=[p[0] for p in PACKAGES])
def test_fwpack_check_agrees_with_the_device(sandbox, tmp_path, name, make, forced, result):
    package = make()
    pkg = tmp_path / "Program.bin"
    pkg.write_bytes(package)
    force = ["--force"] if forced else []
    r = subprocess.run([str(FWPACK), "check", *IDENTITY, *force, str(pkg)], capture_output=True,
                       text=True)
    said = dict(re.findall(r"^(verdict|exit status|result): (.*)$", r.stdout, re.M))

    device(sandbox)
    sandbox.put("/mnt/Program.bin", package)
    res = sandbox.run(["update", "-local", "/mnt", "all", "-check", *(["-f"] if forced else [])])

    assert said["result"] == result, r.stdout
    assert res.file("/tmp/update_result.log") == f"{result}\n".encode()
    assert int(said["exit status"]) == res.rc
    assert said["verdict"] == ("install" if res.rc == 0 else "refuse")
    assert r.returncode == (0 if res.rc == 0 else 1)
    # what the device said on its console, fwpack shows too
    for line in ("Board type is not compatible.", "Read image file failed.",
                 "Local version bigger than or equal", "update plan refused, nothing changed."):
        assert (line in r.stdout) == (line in res.stdout), line


def test_check_warns_of_what_devices_stumble_on(tmp_path):
    pkg = tmp_path / "Program.bin"
    pkg.write_bytes(pkgbuild.build(IMAGES, pub="garbage", boards=("N9000", "", "B" * 22)))
    r = subprocess.run([str(FWPACK), "verify", "--device", *IDENTITY, "--kind", "program",
                        "--kind", "uboot", str(pkg)], capture_output=True, text=True)
    assert r.returncode == 1
    warnings = [line for line in r.stdout.splitlines() if line.startswith("warning: ")]
    assert warnings == [
        "warning: the package's public version 'garbage' (not a version): only a forced update "
        "installs it",
        "warning: board name 1 is empty: it matches no device",
        "warning: board name 'BBBBBBBBBBBBBBBBBBBBBB' is longer than 19 characters: devices "
        "compare only 'BBBBBBBBBBBBBBBBBBB'",
        "warning: kind 'uboot' is selected but the package carries no image for it",
    ]
    assert "verdict: refuse\nexit status: 254\nresult: -2 not-newer\n" in r.stdout
