"""Benchmark in the virtual device (run with -m bench, or bench/vm_flash.sh): the applets
against mtd-utils doing the same work in the same boot, rounds alternating which one goes
first. Prints the medians and the ratios ours / baseline; lower is better."""
import statistics

import pytest

from vm import Nand, Nor, Scenario

ROUNDS = 7

# Each round: the two commands, each run REPS times in a row and timed by the kernel's clock
# (nanoseconds, from /proc/timer_list), the order swapped every other round.
ROUND = """
now() {{ sed -n 's/^now at \\([0-9]*\\) nsecs$/\\1/p' /proc/timer_list | head -1; }}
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


def bench_scenarios():
    return [
        Scenario("flashcp_16mib_mtdram", "head -c 16777216 /dev/urandom >/tmp/img\n" + ROUND.format(
            rounds=ROUNDS, reps=5, prepare=":", ours="update flashcp /tmp/img /dev/mtd0",
            peer="flashcp /tmp/img /dev/mtd0") + "cmp /tmp/img /dev/mtd0\n",
            flash=Nor(size_kib=16384, erase_kib=64), timeout=600),
        Scenario("eraseall_64mib_nandsim", ROUND.format(
            rounds=ROUNDS, reps=1, prepare="fill /dev/mtd1 >/dev/null",
            ours="update flash_eraseall /dev/mtd1", peer="flash_erase /dev/mtd1 0 0"),
            flash=Nand(parts=(1, 512)), timeout=600),
    ]


def medians(text):
    runs = {"ours": [], "peer": []}
    for line in text.splitlines():
        who, t0, t1 = line.split()
        runs[who].append((int(t1) - int(t0)) / 1e9)
    return statistics.median(runs["ours"]), statistics.median(runs["peer"])


@pytest.mark.bench
def test_bench_flash_applets_against_mtd_utils(vm):
    if not vm.has_update:
        pytest.skip("no update build")
    results = vm.run(bench_scenarios(), vms=2)
    lines = []
    for name, peer in [("flashcp_16mib_mtdram", "mtd-utils flashcp"),
                       ("eraseall_64mib_nandsim", "mtd-utils flash_erase")]:
        r = results[name]
        assert r.ok, r.describe()
        ours, theirs = medians(r.text("times"))
        lines.append(f"{name}: ours {ours:.3f} s, {peer} {theirs:.3f} s, "
                     f"ratio {ours / theirs:.2f} (median of {ROUNDS} rounds)")
    print("\n" + "\n".join(lines))
