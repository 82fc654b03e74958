"""The typical request on the virtual device with real NAND: "update -tftp 127.0.0.1 all"
fetches a package whose own updater is this build, hands the pass over to it, and the new
updater writes kernel, application and web client into their nandsim partitions; the images
are read back, and the first updater asks for the reboot at the end."""
import os
import random
import sys
from pathlib import Path

import pytest

from vm import BLOCK, Nand, Scenario

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
UPDATE = Path(os.environ.get("UPDATE_BUILD_DIR", REPO / "build")).resolve() / "src" / "update"

rng = random.Random(4242)
IMAGES = {pkgbuild.KERNEL: rng.randbytes(3 * BLOCK + 5000),
          pkgbuild.PROGRAM: rng.randbytes(5 * BLOCK + 123),
          pkgbuild.ACTIVEX: rng.randbytes(BLOCK // 2)}
DEVICES = {pkgbuild.KERNEL: "mtd4", pkgbuild.PROGRAM: "mtd5", pkgbuild.ACTIVEX: "mtd6"}
FF = b"\xff"

SETUP = """mkdir -p /srv/tftp && cp $IN/Program.bin /srv/tftp/ && tftpd_start /srv/tftp
reset_on_term
fake_proc board_type=N9000 uboot_rev=2010.06 'cmdline=console=ttyS0 root=/dev/mtdblock5'
mkdir -p /var/runtime/log
printf 'PUB:BNV21P01\\nINN:INNER_OLD\\nBUILD:2024-01-02 03:04:05\\n' >/.version
"""
AFTER = """for d in mtd4 mtd5 mtd6; do dump /dev/$d $OUT/$d; done
cp /var/log/update.log /var/runtime/log/update_record.log $OUT/ 2>/dev/null
ls /tmp >$OUT/tmp_files
"""


@pytest.fixture(scope="module")
def results(vm):
    if not vm.has_update:
        pytest.skip("no update build")
    package = pkgbuild.build({**IMAGES, pkgbuild.UPDATER: UPDATE.read_bytes()})
    return vm.run([Scenario("typical", SETUP + "update -tftp 127.0.0.1 all >$OUT/stdout 2>&1\n"
                            "echo rc=$? >>$OUT/stdout\n",
                            flash=Nand(bad={"/dev/mtd4": [1]}),
                            files={"Program.bin": package}, after=AFTER, timeout=240)])


def test_typical_request_writes_every_image_through_the_packages_updater(results):
    r = results["typical"]
    # the reboot request's reset ended the tool: it sent no second request of its own
    assert r.reset and len(r.signals) == 1 and r.cut("update", "reset"), r.describe()
    log = r.text("update.log")
    # the first run hands over; the second (the package's updater) installs directly
    assert ("Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local /tmp/ all"
            "  -w -loop)") in log
    assert "Start update process: update -local /tmp/ all -w -loop \n" in log
    assert "update all success!" in log
    assert "Update success. System reboot now..." in log
    for index, dev in DEVICES.items():
        image = IMAGES[index]
        data = r.file(dev)
        assert data[:len(image)] == image, dev
        assert data[len(image):] == FF * (len(data) - len(image)), dev
    assert r.text("update_record.log").startswith(
        "Previous Verion: INNER_OLD\nUpgraded Verion: INNER_NEW\n")
    assert "Program.bin" not in r.text("tmp_files").split()
    assert "lnAll.bin" not in r.text("tmp_files").split()
