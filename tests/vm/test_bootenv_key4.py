"""Boot environments re-sealed on the devices of board key 4's layout, through the NOR build:
a boot-loader install on a device whose environments need new CRCs writes the boot loader,
re-seals the primary on "/dev/mtd2" and the backup on "/dev/mtd8", and leaves "/dev/mtd7",
the web client, alone byte for byte.

The mtdram chip holds key 4's partitions mtd1 to mtd5 and, after them, a filler mtd6, the web
client mtd7 and the backup environment mtd8. The environment partition is 128 KiB, the
environment size of the incoming image (the board's table has 64 KiB, less than either
environment size). Both copies start with a CRC that matches no size, so a valid CRC
afterwards shows that the tool rewrote that copy."""
import random
import subprocess
import tempfile
from pathlib import Path

import pytest

from test_bootenv import VARS, env_lines, envimage, sealed, spoiled
from vm import NOR_KEY4_PARTS, Nor, Scenario, build_dir

ENV_SIZE = 0x20000  # image BNV22P15: major 22, P 15
UBOOT = random.Random(4848).randbytes(150000)
PARTS = (NOR_KEY4_PARTS[0], ("env", 0x40000, ENV_SIZE), *NOR_KEY4_PARTS[2:],
         ("spare", 0x800000, 0x10000), ("ActiveX", 0x810000, 0x100000),
         ("backenv", 0x910000, ENV_SIZE))
COPIES = {"mtd2": "primary", "mtd8": "backup"}

# A device that qualifies by its inner version and whose boot loader revision ("10") is
# below 58: the image's small environment needs new CRCs ("Local need to update env").
# "-loop": this run installs the boot loader itself, so it asks the operator first.
SCRIPT = r"""mkdir -p /tmp/pkg /var/runtime/log && cp $IN/Program.bin /tmp/pkg/
fake_proc board_type=N9000 uboot_rev=2010.06 'cmdline=console=ttyS0 root=/dev/mtdblock5'
printf 'PUB:BNV21P01\nINN:PLTMK520S114D07_X\nBUILD:2024-01-02 03:04:05\n' >/.version
fill /dev/mtd1
fill /dev/mtd7 W
for d in mtd2 mtd8; do dd if=$IN/$d.bin of=/dev/$d bs=64k 2>/dev/null; done
printf 'y\r' | update-nor -local /tmp/pkg/ uboot -loop -w >$OUT/out 2>&1
echo $? >$OUT/rc
for d in mtd1 mtd2 mtd7 mtd8; do dump /dev/$d $OUT/$d; done
# U-Boot's reader refuses the mtdram devices ("Configuration file wrong or corrupted"): it
# reads each copy's bytes from a file
for d in mtd2 mtd8; do
    dd if=/dev/$d of=/tmp/$d.img bs=64k 2>/dev/null
    echo "/tmp/$d.img 0x0000 0x20000" >/tmp/fw_$d.config
    fw_printenv -c /tmp/fw_$d.config >$OUT/$d.env 2>&1; echo $? >$OUT/$d.fwrc
done
cp /var/log/update.log $OUT/
"""


def uboot_package(pub="BNV22P15"):
    fwpack = build_dir("UPDATE_BUILD_DIR", "build") / "tools" / "fwpack" / "fwpack"
    with tempfile.TemporaryDirectory() as work:
        w = Path(work)
        (w / "u-boot.bin").write_bytes(UBOOT)
        subprocess.run([str(fwpack), "create", "--key", "4", "-o", str(w / "Program.bin"),
                        "--inner", "INNER_NEW", "--pub", pub, "--board", "N9000",
                        "--uboot", str(w / "u-boot.bin")], check=True, capture_output=True)
        return (w / "Program.bin").read_bytes()


@pytest.fixture(scope="module")
def results(vm):
    if not vm.has_update_nor:
        pytest.skip("no board-key-4 build (build-nor)")
    files = {"Program.bin": uboot_package(),
             **{f"{d}.bin": spoiled(envimage(VARS[who], ENV_SIZE)) for d, who in COPIES.items()}}
    return vm.run([Scenario("key4_reseal", SCRIPT, flash=Nor(size_kib=16384, parts=PARTS),
                            files=files, timeout=200)])


def test_boot_loader_install_reseals_the_layouts_environments_and_spares_the_web_client(results):
    r = results["key4_reseal"]
    assert r.ok, r.describe()
    out = r.text("out")
    assert r.text("rc").strip() == "0", out
    assert r.signals == []
    assert "warning: it will be a risk to update u-boot!" in out
    assert "please confirm (y/n):y" in out
    log = r.text("update.log")
    assert "Local need to update env" in log and "success to update envcrc bakenvcrc." in log
    assert r.file("mtd1")[:len(UBOOT)] == UBOOT, out
    assert r.file("mtd7") == b"W" * 0x100000, "the web client partition was touched"
    for dev, who in COPIES.items():
        before = spoiled(envimage(VARS[who], ENV_SIZE))
        after = r.file(dev)
        assert sealed(after, ENV_SIZE), (dev, log)
        assert after[4:] == before[4:], dev
        assert r.text(f"{dev}.fwrc").strip() == "0", r.text(f"{dev}.env")
        assert env_lines(r.text(f"{dev}.env")) == env_lines(VARS[who])
