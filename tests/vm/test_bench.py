"""Benchmark in the virtual device (run with -m bench, or bench/vm_flash.sh): the applets
against mtd-utils doing the same work in the same boot, rounds alternating which one goes
first, a whole kernel install from a local package ("update -local DIR uImage -wait":
relocation into RAM, package CRC, the watch, the install's shell commands, erase and write)
against mtd-utils' flash_erase + nandwrite of the same bytes, and a whole NOR install of a
4 MiB application image on mtdram (board key 4) against mtd-utils' flashcp of the image into
the same partition. The installs run as on the device: /bin/sh is busybox's shell
(device_shell) and pidof and killall are busybox's own (device_applets), where the sandbox
has dash and its recording stand-ins. Prints, for each, the median of one run and the ratio
ours / baseline taken round by round, with their ranges; lower is better."""
import random
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from vm import NOR_KEY4_PARTS, Nand, Nor, Scenario, build_dir

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402
from benchstats import ratios, spread  # noqa: E402

KERNEL = random.Random(7).randbytes(6 * 1024 * 1024 + 1234)
NOR_PROGRAM = random.Random(4).randbytes(4 << 20)  # the whole program partition of key 4
# The device's state for an install: a version older than the package's, its board type.
DEVICE = """mkdir -p /tmp/pkg /var/runtime/log
cp $IN/Program.bin /tmp/pkg/ && cp $IN/image /tmp/
fake_proc board_type=N9000 uboot_rev=2010.06 'cmdline=console=ttyS0 root=/dev/mtdblock5'
device_applets
device_shell
printf 'PUB:BNV21P01\\nINN:INNER_OLD\\nBUILD:2024-01-02 03:04:05\\n' >/.version
"""


def key4_package(program: bytes) -> bytes:
    fwpack = build_dir("UPDATE_BUILD_DIR", "build") / "tools" / "fwpack" / "fwpack"
    with tempfile.TemporaryDirectory() as work:
        w = Path(work)
        (w / "p.bin").write_bytes(program)
        subprocess.run([str(fwpack), "create", "--key", "4", "-o", str(w / "Program.bin"),
                        "--inner", "INNER_NEW", "--pub", "BNV21P02", "--board", "N9000",
                        "--program", str(w / "p.bin")], check=True, capture_output=True)
        return (w / "Program.bin").read_bytes()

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


def bench_scenarios(vm):
    s = [
        Scenario("flashcp_16mib_mtdram",
                 "device_applets\nhead -c 16777216 /dev/urandom >/tmp/img\n" + ROUND.format(
            rounds=ROUNDS, reps=FLASHCP_REPS, prepare=":", ours="update flashcp /tmp/img /dev/mtd0",
            peer="flashcp /tmp/img /dev/mtd0") + "cmp /tmp/img /dev/mtd0\n",
            flash=Nor(size_kib=16384, erase_kib=64), timeout=600),
        Scenario("install_kernel_nandsim", DEVICE + ROUND.format(
            rounds=ROUNDS, reps=1, prepare=":",
            ours="update -local /tmp/pkg/ uImage -wait",
            peer="sh -c 'flash_erase /dev/mtd4 0 0 && "
                 "/usr/lib/mtd-utils/nandwrite -q -p /dev/mtd4 /tmp/image'")
            + f"dump /dev/mtd4 /tmp/mtd4 && head -c {len(KERNEL)} /tmp/mtd4 | cmp - /tmp/image\n",
            flash=Nand(), timeout=600,
            files={"Program.bin": pkgbuild.build({pkgbuild.KERNEL: KERNEL}), "image": KERNEL}),
        Scenario("eraseall_64mib_nandsim", "device_applets\n" + ROUND.format(
            rounds=ROUNDS, reps=1, prepare="fill /dev/mtd1 >/dev/null",
            ours="update flash_eraseall /dev/mtd1", peer="flash_erase /dev/mtd1 0 0"),
            flash=Nand(parts=(1, 512)), timeout=600),
    ]
    if vm.has_update_nor:
        # mtd5 is the program partition of key 4, as the install writes it
        s.append(Scenario("install_nor_4mib_mtdram", DEVICE + ROUND.format(
            rounds=ROUNDS, reps=1, prepare=":", ours="update-nor -local /tmp/pkg/ program -wait",
            peer="flashcp /tmp/image /dev/mtd5") + "cmp /tmp/image /dev/mtd5\n",
            flash=Nor(parts=NOR_KEY4_PARTS), timeout=600,
            files={"Program.bin": key4_package(NOR_PROGRAM), "image": NOR_PROGRAM}))
    return s


def rounds_of(text, reps):
    """Seconds of one run of each side, round by round."""
    runs = {"ours": [], "peer": []}
    for line in text.splitlines():
        who, t0, t1 = line.split()
        runs[who].append((int(t1) - int(t0)) / 1e9 / reps)
    return runs


@pytest.mark.bench
def test_bench_flash_applets_against_mtd_utils(vm):
    if not vm.has_update:
        pytest.skip("no update build")
    scenarios = bench_scenarios(vm)
    results = vm.run(scenarios, vms=min(len(scenarios), 3))
    lines = []
    for name, peer, reps in [("flashcp_16mib_mtdram", "mtd-utils flashcp", FLASHCP_REPS),
                             ("eraseall_64mib_nandsim", "mtd-utils flash_erase", 1),
                             ("install_kernel_nandsim", "flash_erase + nandwrite", 1),
                             ("install_nor_4mib_mtdram", "mtd-utils flashcp", 1)]:
        if name not in results:
            continue
        r = results[name]
        assert r.ok, r.describe()
        runs = rounds_of(r.text("times"), reps)
        ratio = spread(ratios(runs, "ours", "peer"), digits=2)
        lines.append(f"{name}: ours {spread(runs['ours'], ' s')}, {peer} "
                     f"{spread(runs['peer'], ' s')}; ratio {ratio} (one run each; guest clock)")
    print("\n" + "\n".join(lines))
    (Path(__file__).resolve().parents[2] / "build" / "bench-flash.txt").write_text(
        "\n".join(lines) + "\n")
