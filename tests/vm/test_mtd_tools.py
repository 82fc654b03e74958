"""The flash applets and the device's NAND tool command lines on real MTD (nandsim, mtdram).

mtd-utils serves as the baseline: the same facts checked with Debian's tools first prove the
virtual device, then the applets of the build under test must meet them (or do better where
mtd-utils reports a failed erase as success).
"""
import random

import pytest

from vm import BLOCK, PAGE, Nand, Nor, Scenario

FF = b"\xff"
rng = random.Random(20261221)
IMG = rng.randbytes(5 * BLOCK + 3 * 2048 + 1000)  # crosses the bad block of the NAND cases
SMALL = rng.randbytes(300000)
IMG_PAGES = IMG[:5 * BLOCK + 3 * 2048]      # whole NAND pages

MTD4_BAD3 = Nand(bad={"/dev/mtd4": [3]})
MTD4_BAD1 = Nand(bad={"/dev/mtd4": [1]})


def applet_scenarios():
    return [
        Scenario("eraseall_nand_bad_block", """
            fill /dev/mtd4
            update flash_eraseall /dev/mtd4 >$OUT/out 2>$OUT/err; echo $? >$OUT/rc
            dd if=/dev/mtd4 of=$OUT/raw bs=128k 2>/dev/null
            """, flash=MTD4_BAD3),
        Scenario("eraseall_nand_erase_fails", """
            update flash_eraseall /dev/mtd4 >$OUT/out 2>$OUT/err; echo $? >$OUT/rc
            flash_erase /dev/mtd4 0 0 >$OUT/peer.out 2>&1; echo $? >$OUT/peer_rc
            """, flash=Nand(weak_erase={"/dev/mtd4": {5: 0}})),
        Scenario("eraseall_nor", """
            fill /dev/mtd0
            update flash_eraseall /dev/mtd0 >$OUT/out 2>$OUT/err; echo $? >$OUT/rc
            to_share /dev/mtd0 $OUT/raw
            """, flash=Nor(size_kib=1024, erase_kib=64)),
        Scenario("flashcp_nor_range", """
            fill /dev/mtd0
            update flashcp -g 4096 -l 200000 -o 0x20000 $IN/img /dev/mtd0 >$OUT/out 2>$OUT/err
            echo $? >$OUT/rc
            to_share /dev/mtd0 $OUT/raw
            """, flash=Nor(size_kib=1024, erase_kib=64), files={"img": SMALL}),
        Scenario("flashcp_nand", f"""
            update flashcp -l {len(IMG_PAGES)} $IN/img /dev/mtd3 >$OUT/out 2>$OUT/err
            echo $? >$OUT/rc
            dump /dev/mtd3 $OUT/dump
            update flashcp $IN/img /dev/mtd3 >/dev/null 2>$OUT/partial.err
            echo $? >$OUT/partial_rc
            update flashcp $IN/img /dev/mtd4 >$OUT/bad.out 2>$OUT/bad.err; echo $? >$OUT/bad_rc
            """, flash=MTD4_BAD1, files={"img": IMG}),
        Scenario("flashcp_nand_program_fails", """
            update flashcp $IN/img /dev/mtd3 >$OUT/out 2>$OUT/err; echo $? >$OUT/rc
            """, flash=Nand(weak_program={"/dev/mtd3": {70: 0}}), files={"img": IMG}),
    ]


def baseline_scenarios():
    return [
        Scenario("layout0", "cat /proc/mtd >$OUT/mtd\n", flash=Nand()),
        Scenario("nand_tools", f"""
            flash_erase /dev/mtd4 0 0 >$OUT/erase.out 2>&1; echo $? >$OUT/erase_rc
            /usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l {len(IMG) - 4096} -m $IN/img
            echo $? >$OUT/write_rc
            dump /dev/mtd4 $OUT/dump
            flash_erase /dev/mtd1 0 0 >/dev/null 2>&1
            /usr/sbin/nandwrite_mboot -g 10 -l 3000 -m $IN/img; echo $? >$OUT/mboot_rc
            dump /dev/mtd1 $OUT/mboot_dump
            """, flash=MTD4_BAD3, files={"img": IMG}),
        Scenario("ubiupdatevol_range", """
            ubiformat -q -y /dev/mtd3 && ubiattach -p /dev/mtd3 >/dev/null &&
                ubimkvol /dev/ubi0 -N tvconfig -s 1MiB >/dev/null
            /usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 100 -s 5000 $IN/img; echo $? >$OUT/rc
            head -c 5000 /dev/ubi0_0 >$OUT/vol
            """, flash=Nand(), files={"img": IMG}),
        Scenario("nandwrite_program_fails", """
            /usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 100000 -m $IN/img 2>$OUT/err
            echo $? >$OUT/rc
            dump /dev/mtd4 $OUT/dump
            """, flash=Nand(weak_program={"/dev/mtd4": {3: 0}}), files={"img": IMG}),
    ]


@pytest.fixture(scope="module")
def results(vm):
    scenarios = baseline_scenarios()
    if vm.has_update:
        scenarios += applet_scenarios()
    return vm.run(scenarios, vms=2)


@pytest.fixture
def applets(vm, results):
    if not vm.has_update:
        pytest.skip("no update build")
    return results


def rc(r, name="rc"):
    return int(r.text(name))


def test_layout0_partition_sizes(results):
    r = results["layout0"]
    assert r.ok, r.describe()
    sizes = {line.split(":")[0]: int(line.split()[1], 16)
             for line in r.text("mtd").splitlines()[1:]}
    assert {d: sizes[d] for d in ["mtd1", "mtd2", "mtd3", "mtd4", "mtd5", "mtd6", "mtd7"]} == {
        "mtd1": 0xC0000, "mtd2": 0x80000, "mtd3": 0x800000, "mtd4": 0x800000,
        "mtd5": 0x6880000, "mtd6": 0x500000, "mtd7": 0x20000}


def test_device_nand_tools_write_ranges_around_bad_blocks(results):
    r = results["nand_tools"]
    assert r.ok, r.describe()
    assert rc(r, "erase_rc") == 0
    assert "Skipping bad block at 00060000" in r.text("erase.out")
    assert rc(r, "write_rc") == 0
    data = IMG[4096:]
    dump = r.file("dump")
    assert len(dump) == 63 * BLOCK  # the bad block is left out
    assert dump[:len(data)] == data
    assert dump[len(data):] == FF * (len(dump) - len(data))
    assert rc(r, "mboot_rc") == 0
    assert r.file("mboot_dump")[:3000] == IMG[10:3010]
    assert r.file("mboot_dump")[3000:] == FF * (6 * BLOCK - 3000)


def test_device_ubiupdatevol_writes_a_range_into_a_volume(results):
    r = results["ubiupdatevol_range"]
    assert r.ok, r.describe()
    assert rc(r) == 0
    assert r.file("vol") == IMG[100:5100]


def test_device_nandwrite_moves_past_failed_program(results):
    # mtd-utils' nandwrite erases a block whose program failed and writes the data again into
    # the next one: the exit status stays 0 and the failed block, not marked bad, reads empty.
    # A failed program therefore never reaches the partition writer's retries.
    r = results["nandwrite_program_fails"]
    assert r.ok, r.describe()
    assert rc(r) == 0
    dump = r.file("dump")
    assert dump[:BLOCK] == FF * BLOCK
    assert dump[BLOCK:BLOCK + 100000] == IMG[:100000]


def test_flash_eraseall_skips_bad_block_and_leaves_it(applets):
    r = applets["eraseall_nand_bad_block"]
    assert r.ok, r.describe()
    assert rc(r) == 0, r.text("err")
    out = r.text("out")
    assert "update: \nSkipping bad block at 0x00060000\n" in out
    assert "@ 60000 " not in out
    assert "@ 40000 " in out and "@ 80000 " in out
    raw = r.file("raw")
    blocks = [raw[i:i + BLOCK] for i in range(0, len(raw), BLOCK)]
    assert len(blocks) == 64
    assert blocks[3] == b"U" * BLOCK
    assert all(b == FF * BLOCK for i, b in enumerate(blocks) if i != 3)


def test_flash_eraseall_reports_failed_erase(applets):
    r = applets["eraseall_nand_erase_fails"]
    assert r.ok, r.describe()
    assert rc(r) == 1
    assert "update: ioctl 0x40084d02 failed (error Input/output error)" in r.text("err")
    assert "@ a0000 " in r.text("out") and "@ c0000 " not in r.text("out")
    # The baseline counts the same failure as success.
    assert rc(r, "peer_rc") == 0


def test_flash_eraseall_on_device_without_bad_block_query(applets):
    r = applets["eraseall_nor"]
    assert r.ok, r.describe()
    assert rc(r) == 0, r.text("err")
    lines = r.text("out").split("\r")
    assert "Erasing 64 Kibyte @ f0000 - 93% complete." in lines
    assert lines[-1] == "Erasing 64 Kibyte @ 100000 - 100% complete.\n"
    assert r.file("raw") == FF * (1024 * 1024)


def test_flashcp_writes_range_and_erases_only_covered_blocks(applets):
    r = applets["flashcp_nor_range"]
    assert r.ok, r.describe()
    assert rc(r) == 0, r.text("err")
    raw = r.file("raw")
    start, length = 0x20000, 200000
    end_erased = start + 4 * 0x10000  # 200000 bytes cover four 64 KiB blocks
    assert raw[:start] == b"U" * start
    assert raw[start:start + length] == SMALL[4096:4096 + length]
    assert raw[start + length:end_erased] == FF * (end_erased - start - length)
    assert raw[end_erased:] == b"U" * (len(raw) - end_erased)
    out = r.text("out")
    assert "Erasing block: 4/4 (100%) " in out
    assert "Verifying kb: 192/195 (98%) " in out


def test_flashcp_on_nand(applets):
    r = applets["flashcp_nand"]
    assert r.ok, r.describe()
    assert rc(r) == 0, r.text("err")
    dump = r.file("dump")
    assert dump[:len(IMG_PAGES)] == IMG_PAGES
    assert dump[len(IMG_PAGES):] == FF * (len(dump) - len(IMG_PAGES))
    # NAND takes whole pages only: the last chunk, which ends in a partial page, is refused.
    assert rc(r, "partial_rc") == 1
    assert "update: write error at 0xa0000 on /dev/mtd3, write returned -1 (error Invalid " \
        "argument)" in r.text("partial.err")
    # flashcp does not skip bad blocks: the erase of one fails before anything is written.
    assert rc(r, "bad_rc") == 1
    assert "update: erase error at 0x20000 on /dev/mtd4" in r.text("bad.err")


def test_flashcp_reports_failed_program(applets):
    r = applets["flashcp_nand_program_fails"]
    assert r.ok, r.describe()
    assert rc(r) == 1
    failed_chunk = 70 * PAGE // 8192 * 8192  # the 8 KiB chunk that holds page 70
    assert f"update: write error at {failed_chunk:#x} on /dev/mtd3" in r.text("err")
