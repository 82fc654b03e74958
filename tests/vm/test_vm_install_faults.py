"""Flash that fails under a direct install, on the virtual device with real NAND: the update
must end as failed (exit status, progress 101, the step's failure record), never as done.

- an erase that fails with EIO in the application partition: the erase applet's status
- an application image that no longer fits its partition once bad blocks are skipped: the
  plan refuses it before the erase, and the partition is never touched"""
import random
import sys
from pathlib import Path

import pytest

from vm import BLOCK, LAYOUT0_PARTS, Nand, Scenario

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402

# the application partition cut down to 8 blocks, so that an image can overfill it
SMALL_PROGRAM = LAYOUT0_PARTS[:5] + (8,) + LAYOUT0_PARTS[6:]

SCRIPT = """fake_proc board_type=N9000 uboot_rev=2010.06 'cmdline=console=ttyS0 root=/dev/mtdblock5' \\
    rmc/test=
mkdir -p /var/runtime/log /tmp/pkg
printf 'PUB:BNV21P01\\nINN:INNER_OLD\\nBUILD:2024-01-02 03:04:05\\n' >/.version
cp $IN/Program.bin /tmp/pkg/Program.bin
update -local /tmp/pkg program -w >$OUT/stdout 2>&1
echo $? >$OUT/rc
cat /tmp/update_rate.log >$OUT/rate
cp /var/log/update.log $OUT/
"""

CASES = {
    "erase_fails": (Nand(weak_erase={"/dev/mtd5": {2: 0}}), 3 * BLOCK, 1,
                    ["Erase flash failed.", "update program failed."]),
    "image_overfills": (Nand(parts=SMALL_PROGRAM, bad={"/dev/mtd5": [1, 4]}), 7 * BLOCK, 255,
                        ["does not fit the good blocks of /dev/mtd5 (786432 bytes)",
                         "update plan refused, nothing changed."]),
}


@pytest.fixture(scope="module")
def results(vm):
    if not vm.has_update:
        pytest.skip("no update build")
    scenarios = [Scenario(name, SCRIPT, flash=chip, timeout=200, files={
        "Program.bin": pkgbuild.build({pkgbuild.PROGRAM: random.Random(7).randbytes(size)})})
        for name, (chip, size, _, _) in CASES.items()]
    return vm.run(scenarios, vms=2)


@pytest.mark.parametrize("name", CASES)
def test_a_flash_failure_ends_the_update_as_failed(results, name):
    r = results[name]
    _, _, status, records = CASES[name]
    assert r.ok, r.describe()
    log = r.text("update.log")
    assert r.text("rc").strip() == str(status), r.text("stdout")
    for record in records:
        assert record in log
    if name == "image_overfills":
        assert "flash_eraseall" not in log and "nandwrite" not in log
    assert "done!" not in log
    assert r.text("rate").strip() == "101"
    if name == "image_overfills":
        # refused by the plan before anything changed: the device keeps running
        assert r.signals == []
        assert "Update refused: plan-refused. Nothing was changed." in r.text("stdout")
    else:
        assert len(r.signals) == 3  # a failure after the erase began reboots the device
