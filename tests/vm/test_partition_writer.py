"""The partition writer on real partitions. The single-image path: a bare image fetched over
TFTP inside the virtual device, written with the NAND tools (board key 0) or the flashcp
applet (board key 4, on mtdram), read back, the neighbours untouched, the reboot request at
the end. The package install on the NOR build: images written through the whole-chip device
at their absolute offsets. And what an "all" install does to partitions whose image the
package does not carry."""
import random
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from vm import BLOCK, NOR_KEY4_PARTS, Nand, Nor, Scenario, build_dir

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402

FF = b"\xff"
rng = random.Random(8088)
KERNEL = rng.randbytes(3 * BLOCK + 5000)
NOR_KERNEL = rng.randbytes(200000)
NOR_PROGRAM = rng.randbytes(300000)
KEY4_KERNEL, KEY4_PROGRAM = 0x180000, 0x400000  # partition offsets of board key 4

SERVE = "mkdir -p /srv/tftp && cp $IN/uImage /srv/tftp/ && tftpd_start /srv/tftp\nreset_on_term\n"
# A marker page at the start and the end of the kernel's neighbours, mtd3 and mtd5.
MARK = """printf 'neighbour' >/tmp/mark
for d in 3 5; do
    last=$(( $(cat /sys/class/mtd/mtd$d/size) - 131072 ))
    for s in 0 $last; do
        dd if=/tmp/mark of=/dev/mtd$d bs=2048 seek=$((s / 2048)) conv=sync 2>/dev/null
    done
done
"""
DUMP_NAND = """dump /dev/mtd4 $OUT/mtd4
for d in 3 5; do
    last=$(( $(cat /sys/class/mtd/mtd$d/size) / 131072 - 1 ))
    dd if=/dev/mtd$d bs=128k count=1 >$OUT/mtd$d 2>/dev/null
    dd if=/dev/mtd$d bs=128k skip=$last count=1 >>$OUT/mtd$d 2>/dev/null
done
cp /var/log/update.log $OUT/
"""


# A device whose installed version is older than the test packages'.
DEVICE = """mkdir -p /tmp/pkg /var/runtime/log && cp $IN/Program.bin /tmp/pkg/
fake_proc board_type=N9000 uboot_rev=2010.06 'cmdline=console=ttyS0 root=/dev/mtdblock5'
printf 'PUB:BNV21P01\\nINN:INNER_OLD\\nBUILD:2024-01-02 03:04:05\\n' >/.version
"""


def key4_package():
    fwpack = build_dir("UPDATE_BUILD_DIR", "build") / "tools" / "fwpack" / "fwpack"
    with tempfile.TemporaryDirectory() as work:
        w = Path(work)
        (w / "k.bin").write_bytes(NOR_KERNEL)
        (w / "p.bin").write_bytes(NOR_PROGRAM)
        subprocess.run([str(fwpack), "create", "--key", "4", "-o", str(w / "Program.bin"),
                        "--inner", "INNER_NEW", "--pub", "BNV21P02", "--board", "N9000",
                        "--kernel", str(w / "k.bin"), "--program", str(w / "p.bin")],
                       check=True, capture_output=True)
        return (w / "Program.bin").read_bytes()


def scenarios(vm):
    s = [Scenario("nand_kernel", SERVE + MARK + "update -d -tftp 127.0.0.1 uImage\n",
                  flash=Nand(bad={"/dev/mtd4": [1]}), files={"uImage": KERNEL},
                  after=DUMP_NAND),
         Scenario("nand_kernel_erase_fails", SERVE + "update -d -tftp 127.0.0.1 uImage\n",
                  flash=Nand(weak_erase={"/dev/mtd4": {2: 0}}), files={"uImage": KERNEL},
                  after="cp /var/log/update.log $OUT/\n"),
         Scenario("nand_all_kernel_only", DEVICE + """
            printf 'webclient' >/tmp/mark
            dd if=/tmp/mark of=/dev/mtd6 bs=2048 conv=sync 2>/dev/null
            update -local /tmp/pkg/ all -wait >$OUT/out 2>&1
            dd if=/dev/mtd6 bs=2048 count=1 >$OUT/mtd6 2>/dev/null
            dump /dev/mtd4 $OUT/mtd4
            cp /var/log/update.log $OUT/
            """, flash=Nand(), files={"Program.bin": pkgbuild.build({pkgbuild.KERNEL: KERNEL})})]
    if vm.has_update_nor:
        s.append(Scenario("nor_kernel",
                          SERVE + "fill /dev/mtd0\nupdate-nor -d -tftp 127.0.0.1 uImage\n",
                          flash=Nor(parts=NOR_KEY4_PARTS), files={"uImage": NOR_KERNEL},
                          after="to_share /dev/mtd0 $OUT/chip\ncp /var/log/update.log $OUT/\n"))
        s.append(Scenario("nor_install", DEVICE + """
            fill /dev/mtd0
            update-nor -local /tmp/pkg/ all -wait >$OUT/out 2>&1
            to_share /dev/mtd0 $OUT/chip
            cp /var/log/update.log $OUT/
            """, flash=Nor(parts=NOR_KEY4_PARTS), files={"Program.bin": key4_package()}))
    return s


@pytest.fixture(scope="module")
def results(vm):
    if not vm.has_update:
        pytest.skip("no update build")
    return vm.run(scenarios(vm), vms=2)


def test_single_image_on_nand_skips_bad_block_and_reboots(results):
    r = results["nand_kernel"]
    assert r.ok, r.describe()
    assert r.reset and len(r.signals) == 1 and r.cut("update", "reset"), r.describe()
    log = r.text("update.log")
    assert "/bin/busybox flash_eraseall /dev/mtd4" in log
    assert f"/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l {len(KERNEL)} -m /tmp/uImage" in log
    mtd4 = r.file("mtd4")
    assert len(mtd4) == 63 * BLOCK
    assert mtd4[:len(KERNEL)] == KERNEL
    assert mtd4[len(KERNEL):] == FF * (len(mtd4) - len(KERNEL))
    for dev in ["mtd3", "mtd5"]:
        data = r.file(dev)
        assert data[:9] == b"neighbour" and data[-BLOCK:-BLOCK + 9] == b"neighbour", dev


def test_single_image_stops_at_failed_erase(results):
    r = results["nand_kernel_erase_fails"]
    assert r.ok, r.describe()
    # the failed update's reboot request ended it through the reset
    assert r.reset and r.cut("update", "reset"), r.describe()
    log = r.text("update.log")
    assert "/bin/busybox flash_eraseall /dev/mtd4" in log
    assert "Erase flash failed." in log and "update uImage failed." in log
    assert "nandwrite" not in log


def test_single_image_on_nor_writes_partition_and_tries_unlock(vm, results):
    if not vm.has_update_nor:
        pytest.skip("no board-key-4 build (build-nor)")
    r = results["nor_kernel"]
    assert r.ok, r.describe()
    assert r.reset and len(r.signals) == 1 and r.cut("update-nor", "reset"), r.describe()
    log = r.text("update.log")
    assert f"/bin/busybox flashcp -g 0 -l {len(NOR_KERNEL)} -o 0 /tmp/uImage /dev/mtd4" in log
    # mtdram has no lock: the unlock at the end is reported and does not stop the update.
    assert "failed to unlock flash, error Operation not supported" in log
    chip = r.file("chip")
    start, end = 0x180000, 0x180000 + len(NOR_KERNEL)
    erased_end = 0x180000 + 4 * 0x10000  # 200000 bytes cover four 64 KiB blocks
    assert chip[start:end] == NOR_KERNEL
    assert chip[end:erased_end] == FF * (erased_end - end)
    assert chip[:start] == b"U" * start
    assert chip[erased_end:] == b"U" * (len(chip) - erased_end)


def test_nor_install_writes_images_through_whole_chip_at_their_offsets(vm, results):
    if not vm.has_update_nor:
        pytest.skip("no board-key-4 build (build-nor)")
    r = results["nor_install"]
    assert r.ok, r.describe()
    log = r.text("update.log")
    # each image from its private copy, which keeps it at its offset in the package
    copy = r"/tmp/update-run\.[A-Za-z0-9]{6}/image\.bin"
    assert re.search(rf"/tmp/busybox flashcp -g 4096 -l {len(NOR_KERNEL)} -o {KEY4_KERNEL} "
                     rf"{copy} /dev/mtd0", log), log
    assert re.search(rf"/tmp/busybox flashcp -g {4096 + len(NOR_KERNEL)} -l {len(NOR_PROGRAM)} "
                     rf"-o {KEY4_PROGRAM} {copy} /dev/mtd0", log), log
    assert "failed to unlock flash, error Operation not supported" in log
    chip = r.file("chip")
    assert chip[KEY4_KERNEL:KEY4_KERNEL + len(NOR_KERNEL)] == NOR_KERNEL
    assert chip[KEY4_PROGRAM:KEY4_PROGRAM + len(NOR_PROGRAM)] == NOR_PROGRAM
    # between the two images: the rest of the kernel's last erased block, then untouched
    kernel_end = KEY4_KERNEL + len(NOR_KERNEL)
    erased_end = KEY4_KERNEL + 4 * 0x10000
    assert chip[kernel_end:erased_end] == FF * (erased_end - kernel_end)
    assert chip[erased_end:KEY4_PROGRAM] == b"U" * (KEY4_PROGRAM - erased_end)


def test_nor_install_leaves_boot_loader_alone_when_package_lacks_web_client(vm, results):
    if not vm.has_update_nor:
        pytest.skip("no board-key-4 build (build-nor)")
    r = results["nor_install"]
    assert r.ok, r.describe()
    chip = r.file("chip")
    assert chip[:KEY4_KERNEL] == b"U" * KEY4_KERNEL


def test_nand_install_writes_kernel(results):
    r = results["nand_all_kernel_only"]
    assert r.ok, r.describe()
    assert "update uImage......" in r.text("update.log"), r.text("out")
    mtd4 = r.file("mtd4")
    assert mtd4[:len(KERNEL)] == KERNEL


def test_nand_install_leaves_partition_alone_when_package_lacks_its_image(results):
    r = results["nand_all_kernel_only"]
    assert r.ok, r.describe()
    assert r.file("mtd6")[:9] == b"webclient"
