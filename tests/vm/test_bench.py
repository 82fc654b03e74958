"""Benchmark in the virtual device (run with -m bench, or bench/vm_flash.sh): the applets
against mtd-utils doing the same work in the same boot, rounds alternating which one goes
first, and a whole kernel install from a local package ("update -local DIR uImage -wait":
relocation into RAM, package CRC, the watch that polls once a second, erase and write)
against mtd-utils' flash_erase + nandwrite of the same bytes. Prints the medians and the
ratios ours / baseline; lower is better."""
import random
import statistics
import sys
from pathlib import Path

import pytest

from vm import Nand, Nor, Scenario

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402

KERNEL = random.Random(7).randbytes(6 * 1024 * 1024 + 1234)
# The device's state for an install: a version older than the package's, its board type.
DEVICE = """mkdir -p /tmp/pkg /var/runtime/log
cp $IN/Program.bin /tmp/pkg/ && cp $IN/kernel /tmp/
fake_proc board_type=N9000 uboot_rev=2010.06 'cmdline=console=ttyS0 root=/dev/mtdblock5'
printf 'PUB:BNV21P01\\nINN:INNER_OLD\\nBUILD:2024-01-02 03:04:05\\n' >/.version
"""

ROUNDS = 7

# Each round: the two commands, each run REPS times in a row and timed by the kernel's clock
# (nanoseconds, from /proc/timer_list), the order swapped every other round.
ROUND = """
timed() {{
    t0=$(now)
    for k in $(seq {reps}); do
        "$@" >/dev/null 2>$OUT/err || {{ echo "failed: $*" >&2; cat $OUT/err >&2; exit 1; }}
    done
    t1=$(now)
    echo "$t0 $t1"
}}
for i in $(seq {rounds}); do
    {prepare}
    if [ $((i % 2)) = 1 ]; then
        echo "ours $(timed {ours})" >>$OUT/times
        {prepare}
        echo "peer $(timed {peer})" >>$OUT/times
    else
        echo "peer $(timed {peer})" >>$OUT/times
        {prepare}
        echo "ours $(timed {ours})" >>$OUT/times
    fi
done
"""


FLASHCP_REPS = 5


def bench_scenarios():
    return [
        Scenario("flashcp_16mib_mtdram", "head -c 16777216 /dev/urandom >/tmp/img\n" + ROUND.format(
            rounds=ROUNDS, reps=FLASHCP_REPS, prepare=":", ours="update flashcp /tmp/img /dev/mtd0",
            peer="flashcp /tmp/img /dev/mtd0") + "cmp /tmp/img /dev/mtd0\n",
            flash=Nor(size_kib=16384, erase_kib=64), timeout=600),
        Scenario("install_kernel_nandsim", DEVICE + ROUND.format(
            rounds=ROUNDS, reps=1, prepare=":",
            ours="update -local /tmp/pkg/ uImage -wait",
            peer="sh -c 'flash_erase /dev/mtd4 0 0 && "
                 "/usr/lib/mtd-utils/nandwrite -q -p /dev/mtd4 /tmp/kernel'")
            + f"dump /dev/mtd4 /tmp/mtd4 && head -c {len(KERNEL)} /tmp/mtd4 | cmp - /tmp/kernel\n",
            flash=Nand(), timeout=600,
            files={"Program.bin": pkgbuild.build({pkgbuild.KERNEL: KERNEL}), "kernel": KERNEL}),
        Scenario("eraseall_64mib_nandsim", ROUND.format(
            rounds=ROUNDS, reps=1, prepare="fill /dev/mtd1 >/dev/null",
            ours="update flash_eraseall /dev/mtd1", peer="flash_erase /dev/mtd1 0 0"),
            flash=Nand(parts=(1, 512)), timeout=600),
    ]


def medians(text, reps):
    """Median seconds of one run of each side."""
    runs = {"ours": [], "peer": []}
    for line in text.splitlines():
        who, t0, t1 = line.split()
        runs[who].append((int(t1) - int(t0)) / 1e9 / reps)
    return statistics.median(runs["ours"]), statistics.median(runs["peer"])


@pytest.mark.bench
def test_bench_flash_applets_against_mtd_utils(vm):
    if not vm.has_update:
        pytest.skip("no update build")
    results = vm.run(bench_scenarios(), vms=3)
    lines = []
    for name, peer, reps in [("flashcp_16mib_mtdram", "mtd-utils flashcp", FLASHCP_REPS),
                             ("eraseall_64mib_nandsim", "mtd-utils flash_erase", 1),
                             ("install_kernel_nandsim", "flash_erase + nandwrite", 1)]:
        r = results[name]
        assert r.ok, r.describe()
        ours, theirs = medians(r.text("times"), reps)
        lines.append(f"{name}: ours {ours:.3f} s, {peer} {theirs:.3f} s, "
                     f"ratio {ours / theirs:.2f} (one run, median of {ROUNDS} rounds)")
    print("\n" + "\n".join(lines))
