"""The boot area on the virtual device's real NAND: the boot loader that the device's
"/usr/sbin/nandwrite_mboot" writes (devkit/vm/nandwrite_mboot: the device's command line on
top of mtd-utils' nandwrite) is read back over the good blocks of the boot-loader partition
and compared with the image, as every other NAND write is.

- a clean boot-loader install reads back equal, once;
- a page of the boot partition that fails to program (the writer erases that block, writes on
  one block later and exits 0) is found by the read-back in every attempt, each retry starts
  from an erase, and the run ends as a failure (255, 101, install-failed), never "success";
- an erase that fails in the boot partition, met by the erase before a retry once the
  read-back found a wrong partition, ends the run as a failure as well;
- boot environments that the image's size does not fit (512 KiB against the 128 KiB backup
  partition) are refused by the plan, before the question and before anything is stopped.

The bench test (-m bench) times the boot area's erase, write and read-back on both chips
(nandsim as it comes and with its data-sheet timings) for the read-back's share."""
import os
import random
import re
import sys
from pathlib import Path

import pytest

from test_nand_readback import events as write_events
from vm import BLOCK, PAGES_PER_BLOCK, Nand, Scenario, build_dir

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402
from benchstats import spread  # noqa: E402

UBOOT = random.Random(2626).randbytes(2 * BLOCK + 5000)
PACKAGE = pkgbuild.build({pkgbuild.UBOOT: UBOOT})
WEAK = PAGES_PER_BLOCK + 3  # page 3 of the image's second block

# A plain root file system: the boot loader goes through the boot-area writer. "-loop": this
# run writes the boot loader itself, so it asks the operator first.
INSTALL = """fake_proc board_type=N9000 uboot_rev=2010.06 'cmdline=console=ttyS0 root=/dev/mtdblock5' \\
    rmc/test=
mkdir -p /var/runtime/log /tmp/pkg
printf 'PUB:BNV21P01\\nINN:INNER_OLD\\nBUILD:2024-01-02 03:04:05\\n' >/.version
cp $IN/Program.bin /tmp/pkg/Program.bin
printf 'y\\r' | update -local /tmp/pkg uboot -loop -w >$OUT/stdout 2>&1
echo $? >$OUT/rc
cat /tmp/update_rate.log >$OUT/rate 2>/dev/null
cat /tmp/update_result.log >$OUT/result 2>/dev/null
cp /var/log/update.log $OUT/
"""
AFTER = "dump /dev/mtd1 $OUT/mtd1\n"
# A device whose boot environments need new CRCs for this image (its inner version qualifies,
# the image is below 22P15): the 512 KiB environment does not fit the 128 KiB backup partition
# mtd7, which the plan proves before the operator is asked and before anything is stopped.
ENV_TOO_LARGE = INSTALL.replace("INN:INNER_OLD", "INN:PLTMK520S114D07_X")

SCENARIOS = {
    "clean": Nand(),
    "weak_page": Nand(weak_program={"/dev/mtd1": {WEAK: 0}}),
    # the block with the weak page takes the install's first erase and the writer's own erase
    # of the failed block; the erase before the retry fails
    "erase_fails": Nand(weak_program={"/dev/mtd1": {WEAK: 0}}, weak_erase={"/dev/mtd1": {1: 2}}),
}


@pytest.fixture(scope="module")
def results(vm):
    if not vm.has_update:
        pytest.skip("no update build")
    scenarios = [Scenario(name, INSTALL, flash=chip, files={"Program.bin": PACKAGE},
                          after=AFTER, timeout=300) for name, chip in SCENARIOS.items()]
    scenarios.append(Scenario("env_too_large", ENV_TOO_LARGE, flash=Nand(),
                              files={"Program.bin": PACKAGE}, after=AFTER, timeout=300))
    return vm.run(scenarios, vms=3)


def events(log):
    """The boot area's steps as letters (test_nand_readback.events on /dev/mtd1)."""
    return write_events(log, "/dev/mtd1", r"/usr/sbin/nandwrite_mboot -g")


def test_clean_boot_loader_install_reads_back_equal(results):
    r = results["clean"]
    assert r.ok, r.describe()
    log = r.text("update.log")
    assert r.text("rc").strip() == "0", r.text("stdout")
    assert f"NAND read-back of /dev/mtd1 equals the image ({len(UBOOT)} bytes" in log
    assert events(log) == "EWO"
    assert r.file("mtd1")[:len(UBOOT)] == UBOOT
    assert "update uboot success!" in r.text("stdout")
    assert "not verified" not in log
    assert r.text("result").strip() == "0 ok"


@pytest.mark.parametrize("name,steps", [
    ("weak_page", r"EW(RFE){9}RFX"),  # the page fails again after every erase
    ("erase_fails", r"EWRFE!"),
])
def test_faulty_boot_partition_is_an_honest_failure(results, name, steps):
    r = results[name]
    assert r.ok, r.describe()
    log = r.text("update.log")
    out = r.text("stdout")
    assert r.text("rc").strip() != "0", out
    assert re.fullmatch(steps, events(log)), events(log)
    # the read-back compared the partition and found the block the writer skipped
    at = [int(n) for n in re.findall(r"NAND read-back of /dev/mtd1 differs from the image "
                                     r"at byte (\d+)", log)]
    assert at and all(BLOCK <= n < 2 * BLOCK for n in at), at
    assert "update uboot failed." in log
    assert "success" not in out and "done!" not in log
    assert r.text("rate").strip() == "101"
    assert r.text("result").split()[1] == "install-failed"
    assert r.file("mtd1")[:len(UBOOT)] != UBOOT


BENCH_ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
DRIVER = build_dir("UPDATE_BUILD_DIR", "build") / "tests" / "drivers" / "flash_driver"
BENCH_UBOOT = random.Random(2627).randbytes(4 * BLOCK)  # 512 KiB of the 768 KiB partition
BENCH = """mkdir -p /var/log
cp $IN/Program.bin /tmp/Program.bin
cp $IN/flash_driver /tmp/flash_driver && chmod +x /tmp/flash_driver
for i in $(seq {rounds}); do
    timed erase update flash_eraseall /dev/mtd1
    timed write /usr/sbin/nandwrite_mboot -g {off} -l {len} -m /tmp/Program.bin
    timed readback /tmp/flash_driver verify /dev/mtd1 /tmp/Program.bin {off} {len}
done
"""


@pytest.mark.bench
def test_bench_boot_area_read_back(vm):
    if not vm.has_update or not DRIVER.exists():
        pytest.skip("no update build")
    package = pkgbuild.build({pkgbuild.UBOOT: BENCH_UBOOT})
    length, offset, _ = pkgbuild.entries(package)[pkgbuild.UBOOT]
    chips = {"nandsim": Nand(), "nandsim_timed": Nand(delays=True)}
    scenarios = [Scenario(f"boot_area_{name}",
                          BENCH.format(off=offset, len=length, rounds=BENCH_ROUNDS), flash=chip,
                          files={"Program.bin": package, "flash_driver": DRIVER}, timeout=600)
                 for name, chip in chips.items()]
    results = vm.run(scenarios, vms=2)
    lines = []
    for sc, name in zip(scenarios, chips):
        r = results[sc.name]
        assert r.ok, r.describe()
        runs = {}
        for line in r.text("times").splitlines():
            step, t0, t1 = line.split()
            runs.setdefault(step, []).append((int(t1) - int(t0)) / 1e9)
        flash = [e + w for e, w in zip(runs["erase"], runs["write"])]
        lines.append(f"{name}: 512 KiB boot loader: erase {spread(runs['erase'], ' s')}, "
                     f"write {spread(runs['write'], ' s')}, read-back "
                     f"{spread(runs['readback'], ' s')}; read-back / (erase + write) "
                     f"{spread([b / f for b, f in zip(runs['readback'], flash)])} (guest clock)")
    print("\n" + "\n".join(lines))


def test_environment_too_large_for_its_partition_is_refused_in_the_plan(results):
    r = results["env_too_large"]
    assert r.ok, r.describe()
    out = r.text("stdout")
    assert r.text("rc").strip() == "255", out
    assert ("loading u-boot.bin: the boot environment of 0x80000 bytes does not fit /dev/mtd7 "
            "(0x20000 bytes)\n") in out
    assert "update plan refused, nothing changed.\n" in out
    # refused before the question, the daemons, the re-seal and the boot area's erase
    assert "please confirm" not in out
    assert [c for c in r.calls if c[0] == "killall"] == []
    log = r.text("update.log")
    assert "need to update env" not in log and "flash_eraseall" not in log
    assert r.file("mtd1") == b"\xff" * len(r.file("mtd1"))
    assert r.text("rate").strip() == "101"
    assert r.text("result").strip() == "-1 plan-refused"
