"""Benchmarks in the device sandbox (run with -m bench, or bench/package.sh):

- peak memory: GNU time's maximum resident set of "update -local /tmp/pkg all -check" and of
  a direct install ("all -w -loop", the NAND tools and the applets recording stand-ins) for
  a 16 MiB and a 256 MiB package. It must not grow with the package: the CRC pass reads
  the package in fixed chunks and the images are written out of the package file.
- a check-only run of a package cached in RAM against `cat` of the same file (the device's
  busybox cat into /dev/null, which hands the file to the kernel without reading it), against
  plain read() of it in the CRC pass's chunk size (busybox dd) and against GNU cksum (its
  CRC-32 with carry-less multiplication), timed back to back in one sandbox, rounds
  alternating the order.

The figures are printed and left in build/bench-package.txt."""
import os
import re
import sys
from pathlib import Path

import pytest

import benchstats
import pkgbuild
from test_install import device as install_device

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
SIZES_MIB = (16, 256)
GNU_TIME = Path("/usr/bin/time")
GNU_CKSUM = Path("/usr/bin/cksum")
REPO = Path(__file__).resolve().parents[2]


def device(sandbox, package: bytes):
    install_device(sandbox)  # the board of the install tests
    sandbox.put("/tmp/pkg/Program.bin", package)
    sandbox.put_standin("/tmp/update", "tmp_busybox")  # the applets, recorded
    # dynamically linked peers: the rootfs carries the C library of its dash
    sandbox.put("/usr/bin/time", GNU_TIME.read_bytes(), 0o755)
    sandbox.put("/usr/bin/gnu-cksum", GNU_CKSUM.read_bytes(), 0o755)


def package_of(mib: int) -> bytes:
    return pkgbuild.build({pkgbuild.PROGRAM: os.urandom(mib << 20)})


def max_rss_kib(stderr: str) -> int:
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", stderr)[1])


# Each command REPS times in a row, timed by the kernel's clock (nanoseconds).
TIMES = """
now() {{ sed -n 's/^now at \\([0-9]*\\) nsecs$/\\1/p' /realproc/timer_list | head -1; }}
timed() {{
    name=$1; shift
    t0=$(now)
    for k in 1 2 3; do "$@" >/dev/null 2>/tmp/err || {{ cat /tmp/err; exit 1; }}; done
    t1=$(now)
    echo "$name $t0 $t1" >>/tmp/times
}}
check() {{ update -local /tmp/pkg all -check; }}
small() {{ update -local /tmp/small all -check; }}
read_all() {{ dd if=/tmp/pkg/Program.bin of=/dev/null bs=256k 2>/dev/null; }}
for i in $(seq {rounds}); do
    if [ $((i % 2)) = 1 ]; then
        timed check check; timed small small; timed cat cat /tmp/pkg/Program.bin; timed read read_all
        timed cksum gnu-cksum /tmp/pkg/Program.bin
    else
        timed cksum gnu-cksum /tmp/pkg/Program.bin; timed read read_all
        timed cat cat /tmp/pkg/Program.bin; timed small small; timed check check
    fi
done
"""


@pytest.mark.bench
def test_bench_package_memory_and_check_time(sandbox):
    lines = []
    rss = {}
    for mib in SIZES_MIB:
        device(sandbox, package_of(mib))
        for what, words in (("check", ["all", "-check"]), ("install", ["all", "-w", "-loop"])):
            res = sandbox.run(["time", "-v", "update", "-local", "/tmp/pkg", *words],
                              timeout=300)
            assert res.rc == 0, res.stdout + res.stderr
            rss[what, mib] = max_rss_kib(res.stderr)
        if mib == SIZES_MIB[-1]:
            sandbox.put("/tmp/small/Program.bin", pkgbuild.build({pkgbuild.PROGRAM: b"P" * 4096}))
            res = sandbox.run(["sh", "-c", TIMES.format(rounds=ROUNDS) + "cat /tmp/times"],
                              timeout=1200)
            assert res.rc == 0, res.stdout + res.stderr
            runs = benchstats.rounds(res.stdout, per=3)
    for what in ("check", "install"):
        small, big = rss[what, SIZES_MIB[0]], rss[what, SIZES_MIB[-1]]
        lines.append(f"peak RSS of update ({what}): {SIZES_MIB[0]} MiB package {small} KiB, "
                     f"{SIZES_MIB[-1]} MiB package {big} KiB")
    mib = SIZES_MIB[-1]
    def against(base):
        return benchstats.spread(benchstats.ratios(runs, "check", base), digits=2)

    lines += [f"check-only run of a cached {mib} MiB package (one run; median, range and "
              f"rounds of 3 runs each): update {benchstats.spread(runs['check'], ' s')}",
              f"  busybox cat {benchstats.spread(runs['cat'], ' s')}: ratio {against('cat')}",
              f"  GNU cksum {benchstats.spread(runs['cksum'], ' s')}: ratio {against('cksum')}",
              f"  read() in 256 KiB chunks (busybox dd) {benchstats.spread(runs['read'], ' s')}: "
              f"ratio {against('read')}",
              f"  the same run for a package of 4 KiB (start, relaunch, checks) "
              f"{benchstats.spread(runs['small'], ' s')}",
              "(GNU time -v for the memory)"]
    print("\n" + "\n".join(lines), file=sys.stderr)
    (REPO / "build" / "bench-package.txt").write_text("\n".join(lines) + "\n")
    for what in ("check", "install"):
        # a package 16 times the size may not cost more than a few pages of bookkeeping
        assert rss[what, SIZES_MIB[-1]] < rss[what, SIZES_MIB[0]] + 1024, lines
