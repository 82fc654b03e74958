"""Benchmark in the virtual device (run with -m bench, or bench/vm_install.sh copy): what the
private copy of each image costs. The install of a package with a 64 MiB application image
("update -local DIR program -w") by this build, which copies the image out of the package into
its scratch directory while hashing it and checks it against the digest of the package's
check before the writer reads it, against the same install by the build of the commit before
the copy (BENCH_BASE_UPDATE, made by bench/vm_install.sh copy), which hands the writer the
package itself. Same boot, rounds alternating which one goes first, on nandsim as it comes and
with its data-sheet timings.

Peak memory: while one more install of each runs alone, a sampler reads /realproc/meminfo
every 50 ms: the largest drop of MemAvailable below its value before the run (everything the
run took from the system: processes, the private copy, the relaunch's copy of the tool) and
the largest rise of Shmem (tmpfs, where the copy lives).

Prints medians, ranges and the ratio this build / baseline (also left in
build/bench-private-copy.txt)."""
import os
import random
import statistics
import sys
from pathlib import Path

import pytest

from test_bench_install import TimedNand
from vm import REPO, Nand, Scenario

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
SIZE = 64 << 20
BASE = Path(os.environ.get("BENCH_BASE_UPDATE",
                           REPO / "build" / "bench-base" / "build" / "src" / "update"))

SETUP = """fake_proc board_type=N9000 uboot_rev=2010.06 'cmdline=console=ttyS0 root=/dev/mtdblock5'
mkdir -p /var/runtime/log /tmp/pkg
printf 'PUB:BNV21P01\\nINN:INNER_OLD\\nBUILD:2024-01-02 03:04:05\\n' >/.version
cp $IN/Program.bin /tmp/pkg/Program.bin
cp $IN/update_base /usr/bin/update-base && chmod 755 /usr/bin/update-base
copy() { update -local /tmp/pkg program -w; }
base() { update-base -local /tmp/pkg program -w; }
kib() { sed -n "s/^$1: *\\([0-9]*\\) kB$/\\1/p" /realproc/meminfo; }
# peak NAME CMD...: the largest drop of MemAvailable and rise of Shmem (KiB) while CMD runs
peak() {
    name=$1; shift
    av0=$(kib MemAvailable); sh0=$(kib Shmem)
    rm -f /tmp/peak.stop
    (
        low=$av0; high=$sh0
        while [ ! -e /tmp/peak.stop ]; do
            a=$(kib MemAvailable); s=$(kib Shmem)
            [ "$a" -lt "$low" ] && low=$a
            [ "$s" -gt "$high" ] && high=$s
            sleep 0.05
        done
        echo "$name $((av0 - low)) $((high - sh0))" >>$OUT/peaks
    ) &
    sampler=$!
    "$@"; st=$?
    : >/tmp/peak.stop; wait $sampler; rm -f /tmp/peak.stop
    return $st
}
"""
ROUND = """
for i in $(seq {rounds}); do
    if [ $((i % 2)) = 1 ]; then timed install.copy copy; timed install.base base
    else timed install.base base; timed install.copy copy; fi
done
peak copy copy && peak base base
# the image in flash after the install with the copy, read back against the package's range;
# that install alone in the log
: >/var/log/update.log
copy
nanddump -q -l {len} -f /tmp/back /dev/mtd5 &&
    dd if=/tmp/pkg/Program.bin bs=64k iflag=skip_bytes,count_bytes skip={off} count={len} \\
        2>/dev/null | cmp -s - /tmp/back && echo verified >$OUT/verified
grep -c 'written from its checked copy' /var/log/update.log >$OUT/copies
ls /tmp >$OUT/tmp_after
"""


def rounds_of(text):
    runs = {}
    for line in text.splitlines():
        name, t0, t1 = line.split()
        runs.setdefault(name, []).append((int(t1) - int(t0)) / 1e9)
    return runs


@pytest.mark.bench
def test_bench_private_copy_against_the_package_itself(vm):
    if not vm.has_update:
        pytest.skip("no update build")
    if not BASE.exists():
        pytest.skip(f"no baseline build at {BASE} (bench/vm_install.sh copy makes it)")
    package = pkgbuild.build({pkgbuild.PROGRAM: random.Random(64).randbytes(SIZE)})
    length, offset, _ = pkgbuild.entries(package)[pkgbuild.PROGRAM]
    fmt = {"off": offset, "len": length}
    chips = {"nandsim": (Nand(), ROUNDS), "nandsim_timed": (TimedNand(), max(1, ROUNDS // 2))}
    scenarios = [Scenario(f"private_copy_64mib_{name}",
                          SETUP + ROUND.format(rounds=rounds, **fmt), flash=chip,
                          files={"Program.bin": package, "update_base": BASE}, timeout=1500)
                 for name, (chip, rounds) in chips.items()]
    results = vm.run(scenarios, vms=2)
    lines = []
    for sc, (name, (_, rounds)) in zip(scenarios, chips.items()):
        r = results[sc.name]
        assert r.ok, r.describe()
        assert r.path("verified").exists(), r.describe()
        # the image went through one private copy, which the step removed
        assert r.text("copies").strip() == "1", r.describe()
        assert "image.bin" not in r.text("tmp_after").split(), r.describe()
        runs = rounds_of(r.text("times"))
        copy, base = runs["install.copy"], runs["install.base"]
        peaks = {p[0]: (int(p[1]), int(p[2])) for p in
                 (line.split() for line in r.text("peaks").splitlines())}
        lines += [
            f"{name}: install 64 MiB with the private copy {statistics.median(copy):.2f} s "
            f"(range {min(copy):.2f}-{max(copy):.2f}), from the package itself (baseline) "
            f"{statistics.median(base):.2f} s (range {min(base):.2f}-{max(base):.2f}), "
            f"ratio {statistics.median(copy) / statistics.median(base):.3f}",
            f"  peak memory taken (MemAvailable drop / Shmem rise): with the copy "
            f"{peaks['copy'][0] / 1024:.1f} / {peaks['copy'][1] / 1024:.1f} MiB, baseline "
            f"{peaks['base'][0] / 1024:.1f} / {peaks['base'][1] / 1024:.1f} MiB",
            f"  ({rounds} rounds each, guest clock)"]
    print("\n" + "\n".join(lines))
    (REPO / "build" / "bench-private-copy.txt").write_text("\n".join(lines) + "\n")
