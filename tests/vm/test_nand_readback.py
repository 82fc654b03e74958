"""NAND images read back on the virtual device's real NAND (nandsim), over the install path
and the single-image path (-d): a clean install reads back equal; a page that fails to
program (nandwrite then erases that block, writes on one block later and exits 0) and a page
whose reads come back corrupted (uncorrectable ECC) never end as a success with a partition
that reads back wrong. Each failed attempt is followed by an erase before the next write;
after the last one the writer gives up ("NAND flash write final failed.", 255, 101)."""
import random
import re
import sys
from pathlib import Path

import pytest

from vm import BLOCK, PAGES_PER_BLOCK, Nand, Scenario

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402

rng = random.Random(1515)
KERNEL = rng.randbytes(3 * BLOCK + 5000)
PROGRAM = rng.randbytes(5 * BLOCK + 77)
FLIPS_KERNEL = rng.randbytes(4 << 20)
PACKAGE = pkgbuild.build({pkgbuild.KERNEL: KERNEL, pkgbuild.PROGRAM: PROGRAM})
WEAK = PAGES_PER_BLOCK + 3  # page 3 of the image's second block

DEVICE = """fake_proc board_type=N9000 uboot_rev=2010.06 'cmdline=console=ttyS0 root=/dev/mtdblock5' \\
    rmc/test=
mkdir -p /var/runtime/log /tmp/pkg
printf 'PUB:BNV21P01\\nINN:INNER_OLD\\nBUILD:2024-01-02 03:04:05\\n' >/.version
cp $IN/Program.bin /tmp/pkg/Program.bin
"""
# The records are taken by the script itself: a scenario that ends within moments of the
# last reboot signal to PID 1 can lose its exit status in the guest's init.
RECORDS = """cat /tmp/update_rate.log >$OUT/rate 2>/dev/null
cp /var/log/update.log $OUT/
"""
INSTALL = DEVICE + """update -local /tmp/pkg {kinds} -w >$OUT/stdout 2>&1
echo $? >$OUT/rc
""" + RECORDS
# The single-image path reboots after a failure; the reboot request is only recorded here.
SINGLE = """mkdir -p /srv/tftp && cp $IN/uImage /srv/tftp/ && tftpd_start /srv/tftp
update -d -tftp 127.0.0.1 uImage >$OUT/stdout 2>&1
echo $? >$OUT/rc
""" + RECORDS
AFTER = """dump /dev/mtd4 $OUT/mtd4
dump /dev/mtd5 $OUT/mtd5
"""

SCENARIOS = {
    # name: (chip, script, files)
    "install_clean": (Nand(bad={"/dev/mtd5": [1]}), INSTALL.format(kinds="uImage program"),
                      {"Program.bin": PACKAGE}),
    "install_program_weak_page": (Nand(weak_program={"/dev/mtd5": {WEAK: 0}}),
                                  INSTALL.format(kinds="program"), {"Program.bin": PACKAGE}),
    "install_kernel_weak_page": (Nand(weak_program={"/dev/mtd4": {WEAK: 0}}),
                                 INSTALL.format(kinds="uImage"), {"Program.bin": PACKAGE}),
    "install_program_lost_page": (Nand(grave={"/dev/mtd5": {WEAK: 0}}),
                                  INSTALL.format(kinds="program"), {"Program.bin": PACKAGE}),
    "single_kernel_weak_page": (Nand(weak_program={"/dev/mtd4": {WEAK: 0}}), SINGLE,
                                {"uImage": KERNEL}),
    "single_kernel_lost_page": (Nand(grave={"/dev/mtd4": {WEAK: 0}}), SINGLE,
                                {"uImage": KERNEL}),
    # random flips beyond the Hamming ECC's one bit per 256 bytes in about one page read in
    # 1024: the read-back of 2048 pages meets some in most attempts, not in every one
    "single_kernel_bit_flips": (Nand(bitflips=64), SINGLE, {"uImage": FLIPS_KERNEL}),
}
IMAGES = {"install_clean": {"mtd4": KERNEL, "mtd5": PROGRAM},
          "install_program_weak_page": {"mtd5": PROGRAM},
          "install_kernel_weak_page": {"mtd4": KERNEL},
          "install_program_lost_page": {"mtd5": PROGRAM},
          "single_kernel_weak_page": {"mtd4": KERNEL},
          "single_kernel_lost_page": {"mtd4": KERNEL},
          "single_kernel_bit_flips": {"mtd4": FLIPS_KERNEL}}


@pytest.fixture(scope="module")
def results(vm):
    if not vm.has_update:
        pytest.skip("no update build")
    scenarios = [Scenario(name, script, flash=chip, files=files, after=AFTER, timeout=300)
                 for name, (chip, script, files) in SCENARIOS.items()]
    return vm.run(scenarios, vms=2)


def events(log, dev, write=None):
    """The writer's steps on dev as letters: E erase, W the write command (logged once; write
    is its pattern, nandwrite's by default), R a read-back that failed, F a failed attempt,
    ! a failed erase, X the final failure, O "Write flash over."."""
    write = write or rf"nandwrite -[po] {dev} "
    out = ""
    current = None
    for line in log.splitlines():
        m = re.search(r"Begin write flash, mtd:(\S+)", line)
        if m:
            current = m.group(1)
        if current != dev:
            continue
        if re.search(rf"flash_eraseall {dev}$", line):
            out += "E"
        elif re.search(write, line):
            out += "W"
        elif re.search(rf"NAND read-back of {dev} (differs|met)", line):
            out += "R"
        elif "NAND flash write failed[" in line:
            out += "F"
        elif "Erase flash failed." in line:
            out += "!"
        if "NAND flash write final failed." in line:
            out += "X"
        if "Write flash over." in line:
            out += "O"
    return out


def test_clean_install_reads_back_equal(results):
    r = results["install_clean"]
    assert r.ok, r.describe()
    log = r.text("update.log")
    assert r.text("rc").strip() == "0", r.text("stdout")
    for dev, image in IMAGES["install_clean"].items():
        assert f"NAND read-back of /dev/{dev} equals the image ({len(image)} bytes" in log
        assert r.file(dev)[:len(image)] == image
        assert events(log, f"/dev/{dev}") == "EWO"  # one erase, one write, no retry
    assert "differs" not in log and "uncorrectable" not in log


@pytest.mark.parametrize("name", [n for n in SCENARIOS if n != "install_clean"])
def test_faulty_page_never_ends_as_success_with_a_wrong_partition(results, name):
    r = results[name]
    assert r.ok, r.describe()
    log = r.text("update.log")
    rc = r.text("rc").strip()
    [(dev, image)] = IMAGES[name].items()
    steps = events(log, f"/dev/{dev}")
    # a read-back that failed is a failed attempt, and each retry starts from an erase
    if rc == "0":
        assert re.fullmatch(r"EW(RFE){0,9}O", steps), steps
        if "bit_flips" not in name:  # under random flips a dump cannot be trusted either
            assert r.file(dev)[:len(image)] == image
    else:
        assert rc == "255", r.text("stdout")
        assert re.fullmatch(r"EW(RFE){9}RFX", steps), steps
        assert "Update success" not in log
        if name.startswith("install"):
            assert "update program success!" not in log and "done!" not in log
            assert r.text("rate").strip() == "101"
            assert "update program failed." in log or "update uImage failed." in log
        else:
            assert "update uImage failed." in log
            assert r.text("rate").strip() == "101"  # the -d clean-up leaves the failure said
    if "weak_page" in name:
        # the tool hid the failed program: only the read-back found the block it skipped
        at = [int(n) for n in re.findall(r"differs from the image at byte (\d+)", log)]
        assert at and all(BLOCK <= n < 2 * BLOCK for n in at), at
    if "lost_page" in name or "weak_page" in name:
        assert rc == "255"  # the page fails again after every erase
