"""The install plan on real MTD: a package whose table would write outside an image's own
partition, or an image that does not fit its partition or its good blocks, is refused before
the first erase, on the NOR build (board key 4, mtdram split into the layout's partitions)
and on NAND (nandsim with bad blocks), through the package install and the single-image
path; every partition reads back unchanged. The same NOR package with a sound table installs
and reads back equal."""
import random
import sys
from pathlib import Path

import pytest

from vm import BLOCK, NOR_KEY4_PARTS, Nand, Nor, Scenario

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402
from test_partition_writer import DEVICE, KEY4_KERNEL, NOR_KERNEL, key4_package  # noqa: E402

rng = random.Random(1313)
KERNEL_POS = pkgbuild.KERNEL
NOR_BAD = {
    "over the boot loader": 0,
    "spilling past its partition": KEY4_KERNEL + 0x280000 - len(NOR_KERNEL) + 1,
    "starting inside another partition": 0x100000,
}
NAND_BIG = rng.randbytes(65 * BLOCK)       # one erase block more than mtd4's 64
NAND_NO_ROOM = rng.randbytes(63 * BLOCK)   # fits 64 blocks, not the 62 good ones
NAND_BAD_BLOCKS = {"/dev/mtd4": [3, 7]}

NOR_SCRIPT = DEVICE + """fill /dev/mtd0
i=0
for p in $IN/bad*.bin; do
    i=$((i + 1))
    rm -rf /tmp/pkg && mkdir -p /tmp/pkg && cp $p /tmp/pkg/Program.bin
    update-nor -local /tmp/pkg/ all -wait >$OUT/$(basename $p .bin).out 2>&1
    echo $? >$OUT/$(basename $p .bin).rc
    to_share /dev/mtd0 $OUT/$(basename $p .bin).chip
done
rm -rf /tmp/pkg && mkdir -p /tmp/pkg && cp $IN/sound.bin /tmp/pkg/Program.bin
update-nor -local /tmp/pkg/ all -wait >$OUT/sound.out 2>&1
echo $? >$OUT/sound.rc
to_share /dev/mtd0 $OUT/sound.chip
"""

MARK_KERNEL = """printf 'untouched' >/tmp/mark
dd if=/tmp/mark of=/dev/mtd4 bs=2048 conv=sync 2>/dev/null
"""
NAND_INSTALL = DEVICE + MARK_KERNEL + """update -local /tmp/pkg/ uImage -w >$OUT/out 2>&1
echo $? >$OUT/rc
dd if=/dev/mtd4 bs=2048 count=1 >$OUT/page 2>/dev/null
cp /var/log/update.log $OUT/
"""
NAND_SINGLE = MARK_KERNEL + """mkdir -p /srv/tftp && cp $IN/uImage /srv/tftp/ && tftpd_start /srv/tftp
mkdir -p /var/runtime/log
update -d -tftp 127.0.0.1 uImage -w >$OUT/out 2>&1
echo $? >$OUT/rc
dd if=/dev/mtd4 bs=2048 count=1 >$OUT/page 2>/dev/null
cp /var/log/update.log $OUT/
"""


def nand_scenarios():
    cases = {"big": (NAND_BIG, None), "no_room": (NAND_NO_ROOM, NAND_BAD_BLOCKS)}
    s = []
    for name, (image, bad) in cases.items():
        pkg = pkgbuild.build({KERNEL_POS: image})
        s.append(Scenario(f"install_{name}", NAND_INSTALL, flash=Nand(bad=bad),
                          files={"Program.bin": pkg}, timeout=200))
        s.append(Scenario(f"single_{name}", NAND_SINGLE, flash=Nand(bad=bad),
                          files={"uImage": image}, timeout=200))
    return s


@pytest.fixture(scope="module")
def results(vm):
    if not vm.has_update:
        pytest.skip("no update build")
    s = nand_scenarios()
    if vm.has_update_nor:
        sound = key4_package()
        files = {"sound.bin": sound}
        for i, offset in enumerate(NOR_BAD.values()):
            files[f"bad{i}.bin"] = pkgbuild.set_entry(sound, KERNEL_POS, flash_offset=offset)
        s.append(Scenario("nor", NOR_SCRIPT, flash=Nor(parts=NOR_KEY4_PARTS), files=files,
                          timeout=300))
    return vm.run(s, vms=2)


def test_nor_table_outside_the_images_partition_is_refused_before_any_erase(vm, results):
    if not vm.has_update_nor:
        pytest.skip("no board-key-4 build (build-nor)")
    r = results["nor"]
    assert r.ok, r.describe()
    for i, name in enumerate(NOR_BAD):
        out = r.text(f"bad{i}.out")
        assert r.text(f"bad{i}.rc").strip() == "255", (name, out)
        assert "lies outside /dev/mtd4 (1572864..4194304)" in out, (name, out)
        assert "update plan refused, nothing changed." in out, name
        assert "flashcp" not in out and "flash_eraseall" not in out, name
        chip = r.file(f"bad{i}.chip")
        assert chip == b"U" * len(chip), name
    # the same package with its sound table
    assert r.text("sound.rc").strip() == "0", r.text("sound.out")
    chip = r.file("sound.chip")
    assert chip[KEY4_KERNEL:KEY4_KERNEL + len(NOR_KERNEL)] == NOR_KERNEL
    assert chip[:KEY4_KERNEL] == b"U" * KEY4_KERNEL


@pytest.mark.parametrize("path", ["install", "single"])
@pytest.mark.parametrize("case,record", [
    ("big", "bytes does not fit /dev/mtd4 (8388608 bytes"),
    ("no_room", "8126464"),  # 62 good blocks of 128 KiB
])
def test_nand_image_that_does_not_fit_is_refused_before_the_erase(results, path, case, record):
    r = results[f"{path}_{case}"]
    assert r.ok, r.describe()
    out = r.text("out")
    assert r.text("rc").strip() == "255", out
    assert record in out, out
    assert "flash_eraseall" not in r.text("update.log")
    assert r.file("page")[:9] == b"untouched"
    if path == "single":
        assert r.signals == []  # "-w" holds on the failing single-image path
