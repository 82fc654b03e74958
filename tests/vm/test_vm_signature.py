"""Signed packages on the virtual device with real NAND, with the signed build (devkit/setup's
build-signed, trusted test keys): a package signed by minisign is handed over to its own
updater (the signed build too, which checks the signature beside the package again) and every
image reads back equal; a package with one header byte changed after signing is refused and
leaves every partition as it was."""
import os
import random
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from vm import BLOCK, Nand, Scenario

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
SIGNED = Path(os.environ.get("UPDATE_SIGNED_BUILD_DIR", REPO / "build-signed")).resolve()
UPDATE = SIGNED / "src" / "update"
KEY = SIGNED / "keys" / "release.key"

rng = random.Random(77)
IMAGES = {pkgbuild.KERNEL: rng.randbytes(2 * BLOCK + 1000),
          pkgbuild.PROGRAM: rng.randbytes(3 * BLOCK + 77),
          pkgbuild.ACTIVEX: rng.randbytes(BLOCK // 3)}
DEVICES = {pkgbuild.KERNEL: "mtd4", pkgbuild.PROGRAM: "mtd5", pkgbuild.ACTIVEX: "mtd6"}
PARTS = [f"mtd{i}" for i in range(1, 8)]

SETUP = """mkdir -p /srv/tftp && cp $IN/Program.bin $IN/Program.bin.minisig /srv/tftp/ &&
tftpd_start /srv/tftp
reset_on_term
fake_proc board_type=N9000 uboot_rev=2010.06 'cmdline=console=ttyS0 root=/dev/mtdblock5'
mkdir -p /var/runtime/log /tmp/signed && cp $IN/update /tmp/signed/update &&
chmod +x /tmp/signed/update
printf 'PUB:BNV21P01\\nINN:INNER_OLD\\nBUILD:2024-01-02 03:04:05\\n' >/.version
# a marker page at the start of every partition, so that an erase without a write shows
printf 'untouched' >/tmp/mark
for d in {parts}; do
    /usr/lib/mtd-utils/nandwrite -q -p /dev/$d /tmp/mark 2>/dev/null
    dump /dev/$d $OUT/before_$d
done
/tmp/signed/update -tftp 127.0.0.1 all >$OUT/stdout 2>&1
echo rc=$? >>$OUT/stdout
""".format(parts=" ".join(PARTS))
AFTER = "for d in {parts}; do dump /dev/$d $OUT/$d; done\n".format(parts=" ".join(PARTS)) + \
    "cp /var/log/update.log $OUT/ 2>/dev/null\n"


def signed(package: bytes) -> tuple[bytes, bytes]:
    with tempfile.TemporaryDirectory() as d:
        p = Path(d) / "Program.bin"
        p.write_bytes(package)
        subprocess.run(["minisign", "-S", "-s", str(KEY), "-m", str(p)], check=True,
                       capture_output=True, stdin=subprocess.DEVNULL)
        return package, (Path(d) / "Program.bin.minisig").read_bytes()


@pytest.fixture(scope="module")
def results(vm):
    if not UPDATE.exists():
        pytest.skip("no signed build")
    package, sig = signed(pkgbuild.build({**IMAGES, pkgbuild.UPDATER: UPDATE.read_bytes()}))
    tampered = bytearray(package)
    tampered[1000] ^= 1
    scenarios = [
        Scenario(name, SETUP, flash=Nand(), after=AFTER, timeout=240,
                 files={"Program.bin": data, "Program.bin.minisig": sig,
                        "update": UPDATE.read_bytes()})
        for name, data in (("signed", package), ("tampered", bytes(tampered)))]
    return vm.run(scenarios)


def test_signed_package_installs_and_reads_back(results):
    r = results["signed"]
    assert r.reset and len(r.signals) == 1 and r.cut("update", "reset"), r.describe()
    log = r.text("update.log")
    assert log.count("package signature good, key id ") == 2, r.describe()  # both updaters
    assert "update all success!" in log
    for index, dev in DEVICES.items():
        image = IMAGES[index]
        data = r.file(dev)
        assert data[:len(image)] == image, dev
        assert data[len(image):] == b"\xff" * (len(data) - len(image)), dev


def test_tampered_package_leaves_every_partition_unchanged(results):
    r = results["tampered"]
    out = r.text("stdout")
    # refused before anything changed: no reboot request, a last line that says so
    assert "package signature check failed." in out and "err:-6!" in out, r.describe()
    assert "Update refused: signature. Nothing was changed." in out
    assert r.signals == [] and not r.reset and not r.cut("update", "reset"), r.describe()
    assert "Launch update cmd" not in out
    assert "package signature refused: bad signature (" in r.text("update.log")
    for dev in PARTS:
        assert r.file(dev) == r.file(f"before_{dev}"), dev
