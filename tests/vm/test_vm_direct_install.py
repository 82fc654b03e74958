"""Direct installs on the virtual device with real NAND, one device life in one scenario:

1. "update -local /tmp/pkg all -w" with a package that carries no updater of its own writes
   kernel, application and web client itself; the application partition has bad blocks,
   which the erase and the write skip, so nanddump (which leaves bad blocks out) reads the
   image back intact and the blocks stay marked bad.
2. The device has booted that firmware (its "/.version" names the package's version): a
   second package of the same version is refused with 254 and no partition changes.
3. The same package with "-f -loop" is installed although not newer, directly, although it
   carries an updater ("-loop" forbids the hand-over)."""
import random
import sys
from pathlib import Path

import pytest

from vm import BLOCK, Nand, Scenario

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402

DEVICES = {pkgbuild.KERNEL: "mtd4", pkgbuild.PROGRAM: "mtd5", pkgbuild.ACTIVEX: "mtd6"}
BAD_PROGRAM_BLOCKS = [0, 2, 3]  # inside the image's range: the first and two in a row
PROGRAM_BLOCKS = 836


def images(seed):
    rng = random.Random(seed)
    return {pkgbuild.KERNEL: rng.randbytes(2 * BLOCK + 4321),
            pkgbuild.PROGRAM: rng.randbytes(6 * BLOCK + 777),
            pkgbuild.ACTIVEX: rng.randbytes(BLOCK // 3)}


FIRST, SECOND = images(1), images(2)
# Code out of the package that must not run: "-loop" forbids the hand-over.
BOGUS_UPDATER = b"#!/bin/sh\ntouch /tmp/bogus_updater_ran\nexit 77\n"

SCRIPT = """fake_proc board_type=N9000 uboot_rev=2010.06 'cmdline=console=ttyS0 root=/dev/mtdblock5' \\
    rmc/test=
mkdir -p /var/runtime/log /tmp/pkg
printf 'PUB:BNV21P01\\nINN:INNER_OLD\\nBUILD:2024-01-02 03:04:05\\n' >/.version
snap() { for d in mtd4 mtd5 mtd6; do dump /dev/$d $OUT/$1.$d; done; }

cp $IN/first.bin /tmp/pkg/Program.bin
update -local /tmp/pkg all -w >$OUT/first.out 2>&1
echo $? >$OUT/first.rc
snap first

# the device as it comes up with that firmware
printf 'PUB:BNV21P02\\nINN:INNER_NEW\\nBUILD:2026-12-20 10:00:00\\n' >/.version
cp $IN/second.bin /tmp/pkg/Program.bin
update -local /tmp/pkg all -w >$OUT/refused.out 2>&1
echo $? >$OUT/refused.rc
snap refused

update -local /tmp/pkg all -w -f -loop >$OUT/forced.out 2>&1
echo $? >$OUT/forced.rc
snap forced
cp /var/log/update.log $OUT/
ls /tmp >$OUT/tmp_files
"""


@pytest.fixture(scope="module")
def results(vm):
    if not vm.has_update:
        pytest.skip("no update build")
    first = pkgbuild.build(FIRST, inner="INNER_NEW", pub="BNV21P02")
    second = pkgbuild.build({**SECOND, pkgbuild.UPDATER: BOGUS_UPDATER},
                            inner="INNER_SAME", pub="BNV21P02")
    r = vm.run([Scenario("direct", SCRIPT, flash=Nand(bad={"/dev/mtd5": BAD_PROGRAM_BLOCKS}),
                         files={"first.bin": first, "second.bin": second}, timeout=300)])
    return r["direct"]


def assert_holds(r, stage, imgs):
    for index, dev in DEVICES.items():
        data = r.file(f"{stage}.{dev}")
        image = imgs[index]
        assert data[:len(image)] == image, f"{stage}: {dev}"
        assert data[len(image):] == b"\xff" * (len(data) - len(image)), f"{stage}: {dev}"


def test_direct_install_skips_the_bad_blocks_of_the_program_partition(results):
    r = results
    assert r.ok, r.describe()
    assert r.text("first.rc").strip() == "0", r.text("first.out")
    out = r.text("first.out")
    assert "Launch update cmd" not in out
    assert "done!" in out
    assert_holds(r, "first", FIRST)
    # nanddump leaves the bad blocks out: still marked bad, never written over
    good = PROGRAM_BLOCKS - len(BAD_PROGRAM_BLOCKS)
    assert len(r.file("first.mtd5")) == good * BLOCK


def test_same_version_is_refused_and_changes_nothing(results):
    r = results
    assert r.text("refused.rc").strip() == "254", r.text("refused.out")
    out = r.text("refused.out")
    assert "Local version bigger than or equal as update version, not need update!" in out
    assert "Begin write flash" not in out
    for dev in DEVICES.values():
        assert r.file(f"refused.{dev}") == r.file(f"first.{dev}"), dev
    # nothing was changed: the device keeps running, and the last line says so
    assert "Update refused: not-newer. Nothing was changed." in out
    assert r.signals == []


def test_forced_update_of_the_same_version_is_installed_directly(results):
    r = results
    assert r.text("forced.rc").strip() == "0", r.text("forced.out")
    assert "update all success!" in r.text("forced.out")
    assert_holds(r, "forced", SECOND)
    assert len(r.file("forced.mtd5")) == (PROGRAM_BLOCKS - len(BAD_PROGRAM_BLOCKS)) * BLOCK
    assert "bogus_updater_ran" not in r.text("tmp_files").split()
    assert "Launch update cmd" not in r.text("update.log")
