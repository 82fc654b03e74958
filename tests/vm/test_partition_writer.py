"""The single-image path writing real partitions: a bare image fetched over TFTP inside the
virtual device, written with the NAND tools (board key 0) or the flashcp applet (board key 4,
on mtdram), read back, the neighbours untouched, and the reboot request at the end."""
import random

import pytest

from vm import BLOCK, NOR_KEY4_PARTS, Nand, Nor, Scenario

FF = b"\xff"
rng = random.Random(8088)
KERNEL = rng.randbytes(3 * BLOCK + 5000)
NOR_KERNEL = rng.randbytes(200000)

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


def scenarios(vm):
    s = [Scenario("nand_kernel", SERVE + MARK + "update -d -tftp 127.0.0.1 uImage\n",
                  flash=Nand(bad={"/dev/mtd4": [1]}), files={"uImage": KERNEL},
                  after=DUMP_NAND)]
    if vm.has_update_nor:
        s.append(Scenario("nor_kernel", SERVE + "fill /dev/mtd0\nupdate-nor -d -tftp 127.0.0.1 uImage\n",
                          flash=Nor(parts=NOR_KEY4_PARTS), files={"uImage": NOR_KERNEL},
                          after="cat /dev/mtd0 >$OUT/chip\ncp /var/log/update.log $OUT/\n"))
    return s


@pytest.fixture(scope="module")
def results(vm):
    if not vm.has_update:
        pytest.skip("no update build")
    return vm.run(scenarios(vm), vms=2)


def test_single_image_on_nand_skips_bad_block_and_reboots(results):
    r = results["nand_kernel"]
    assert r.ok, r.describe()
    assert r.reset and len(r.signals) == 1, r.describe()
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


def test_single_image_on_nor_writes_partition_and_tries_unlock(vm, results):
    if not vm.has_update_nor:
        pytest.skip("no board-key-4 build (build-nor)")
    r = results["nor_kernel"]
    assert r.ok, r.describe()
    assert r.reset and len(r.signals) == 1, r.describe()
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
