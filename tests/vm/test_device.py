"""The virtual device's own promises, which the flash and install tests build on: a reboot
request to PID 1 is seen (and, when asked, ends the scenario like a reset while the flash
stays readable), a power cut ends a write midway, faked kernel entries sit beside the real
ones, and every scenario starts on an empty chip and empty /tmp whatever the one before it
left."""
import pytest

from vm import BLOCK, Nand, Nor, Scenario

SCENARIOS = [
    # Both cuts come after fake_proc, which hides every later process from a walk of /proc.
    Scenario("reset", """
        reset_on_term
        fake_proc board_type=N9000
        echo "before $(cut -d" " -f1 /proc/uptime)" >$OUT/log
        printf 'abc' >/tmp/data && /usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 3 -m /tmp/data
        sleep 10 &
        kill -TERM 1
        wait
        echo "after $(cut -d" " -f1 /proc/uptime)" >>$OUT/log
        """, flash=Nand(), after="dump /dev/mtd4 $OUT/mtd4\n"),
    Scenario("power_cut", """
        fake_proc board_type=N9000
        cp $IN/writer /tmp/writer && chmod +x /tmp/writer
        /tmp/writer &
        # armed once the writer has begun, so the cut falls inside it however slow the host
        while ! dd if=/dev/mtd0 bs=8 count=1 2>/dev/null | grep -q 'block 00'; do sleep 0.01; done
        power_cut_after 0.5
        wait
        echo finished >$OUT/log
        """, flash=Nor(size_kib=4096, erase_kib=64), after="to_share /dev/mtd0 $OUT/chip\n",
        files={"writer": """#!/bin/sh
for i in $(seq 0 63); do
    printf 'block %02d' $i | dd of=/dev/mtd0 bs=64k seek=$i conv=sync 2>/dev/null
    sleep 0.05
done
echo finished >$OUT/writer_log
"""}),
    Scenario("fake_proc", """
        fake_proc board_type=QRT-K310-M08@64-A uboot_rev=U57x
        cat /proc/board_type /proc/uboot_rev >$OUT/entries
        readlink /proc/self/exe >$OUT/exe
        grep -c '^mtd' /proc/mtd >$OUT/mtd_count
        touch /tmp/left_behind
        """, flash=Nand()),
    Scenario("ubifs_left_mounted", """
        ubiformat -q -y /dev/mtd3 && ubiattach -p /dev/mtd3 >/dev/null &&
            ubimkvol /dev/ubi0 -N cfg -m >/dev/null &&
            mkdir -p /var/runtime && mount -t ubifs ubi0:cfg /var/runtime &&
            echo kept >/var/runtime/file && grep -c ' /var/runtime ubifs' /proc/mounts >$OUT/mounted
        """, flash=Nand()),
    Scenario("fresh", """
        ls /tmp >$OUT/tmp
        dump /dev/mtd4 $OUT/mtd4
        """, flash=Nand()),
]


@pytest.fixture(scope="module")
def results(vm):
    return vm.run(SCENARIOS)


def script_cut(r, cause):
    """Whether the cut ended the scenario's script itself (its shell)."""
    return any(k[3][-1:] == [f"/host/scenarios/{r.name}/script.sh"] and k[2] == "sh"
               for k in r.cut("sh", cause))


def test_reboot_request_resets_scenario_and_keeps_flash(results):
    r = results["reset"]
    assert r.ok, r.describe()
    assert len(r.signals) == 1 and r.reset
    # the reset itself ended the script and its sleep: nothing of it ran on
    assert r.cut("sleep", "reset") and script_cut(r, "reset"), r.describe()
    assert r.text("log").startswith("before") and "after" not in r.text("log")
    assert r.file("mtd4")[:4] == b"abc\xff"


def test_power_cut_ends_a_write_midway(results):
    r = results["power_cut"]
    assert r.ok and r.power_cut, r.describe()
    # the cut ended the writer (started after fake_proc) and the script that waited for it
    assert r.cut("writer", "power_cut") and script_cut(r, "power_cut"), r.describe()
    assert not r.path("log").exists() and not r.path("writer_log").exists()
    chip = r.file("chip")
    blocks = [chip[i:i + 0x10000] for i in range(0, len(chip), 0x10000)]
    assert blocks[0].startswith(b"block 00") and blocks[63] == b"\xff" * 0x10000


def test_fake_kernel_entries_beside_real_ones(results):
    r = results["fake_proc"]
    assert r.ok, r.describe()
    assert r.text("entries") == "QRT-K310-M08@64-A\nU57x\n"
    assert r.text("exe").strip().endswith("readlink") or "busybox" in r.text("exe")
    assert r.text("mtd_count").strip() == "9"


def test_each_scenario_starts_fresh(results):
    assert results["ubifs_left_mounted"].text("mounted") == "1\n"
    r = results["fresh"]
    assert r.ok, r.describe()
    assert r.text("tmp") == ""
    assert r.file("mtd4") == b"\xff" * (64 * BLOCK)
