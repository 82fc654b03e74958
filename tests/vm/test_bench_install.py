"""Benchmark in the virtual device (run with -m bench, or bench/vm_install.sh): installing a
package with a 64 MiB application image into the nandsim application partition, against
mtd-utils' own flash_erase + nandwrite -p writing the same bytes into the same partition, in
the same boot, rounds alternating which one goes first. The parts of the install are timed
too, each against its mtd-utils counterpart, to say where the difference goes:

- check: "update -local DIR program -check" (start, relaunch from RAM, package head and the
  CRC pass over the whole package, the watch noticing the end), nothing written
- erase: the tool's flash_eraseall applet against flash_erase, whole partition
- shells: the install's 12 other shell commands, as the tool runs them
- write: the device's nandwrite command line as the writer runs it (the byte range taken out
  of the package) against mtd-utils' nandwrite of the image file, after an erase

The install reads every written image back through the partition and compares it; the second
baseline does the same with mtd-utils (nanddump of the range, then cmp).

Two chips: nandsim as it comes (a program or an erase is a copy in RAM, so everything but
the flash work weighs as much as it can), and nandsim with its data-sheet timings on
(do_delays=1: 25 us page access, 200 us page program, 2 ms block erase, 50/40 ns a byte in
and out), which is what a device's NAND costs.

The install runs as on the device: /bin/sh is busybox's shell (device_shell) and pidof and
killall are busybox's own (device_applets), not dash and the sandbox's recording stand-ins.
Prints the medians with their range and the ratios ours / baseline taken round by round;
lower is better."""
import os
import random
import sys
from pathlib import Path

import pytest

from vm import Nand, Scenario

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402
from benchstats import medians, ratios, spread  # noqa: E402
from benchstats import rounds as round_times  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
SIZE = 64 << 20
NANDWRITE = "/usr/lib/mtd-utils/nandwrite"

SETUP = """fake_proc board_type=N9000 uboot_rev=2010.06 'cmdline=console=ttyS0 root=/dev/mtdblock5'
device_applets
device_shell
mkdir -p /var/runtime/log /tmp/pkg
printf 'PUB:BNV21P01\\nINN:INNER_OLD\\nBUILD:2024-01-02 03:04:05\\n' >/.version
cp $IN/Program.bin /tmp/pkg/Program.bin
dd if=/tmp/pkg/Program.bin of=/tmp/img bs=64k iflag=skip_bytes,count_bytes skip={off} \\
    count={len} 2>/dev/null
ours() {{ update -local /tmp/pkg program -w; }}
# the shell commands of the install besides the flash tools, one process each as the tool runs them
shells() {{
    sh -c 'killall daemon core' 2>/dev/null; sh -c 'rm -rf /tmp/oem'
    for n in 0 1 2 3 4 5 6 7 8; do sh -c "killall -9 jffs2_gcd_mtd$n" 2>/dev/null; done
    sh -c 'rm -rf /tmp/Program.bin /tmp/psResult'
}}
peer() {{ flash_erase -q /dev/mtd5 0 0 && {nandwrite} -q -p /dev/mtd5 /tmp/img; }}
# the same, then the bytes read back through the partition and compared, as the install does
peer_verified() {{ peer && nanddump -q -l {len} -f /tmp/back /dev/mtd5 && cmp -s /tmp/back /tmp/img; }}
"""
ROUND = """
for i in $(seq {rounds}); do
    if [ $((i % 2)) = 1 ]; then
        timed install.ours ours; timed install.peer peer; timed install.peerv peer_verified
        timed erase.ours update flash_eraseall /dev/mtd5; timed erase.peer flash_erase /dev/mtd5 0 0
    else
        timed install.peerv peer_verified; timed install.peer peer; timed install.ours ours
        timed erase.peer flash_erase /dev/mtd5 0 0; timed erase.ours update flash_eraseall /dev/mtd5
    fi
    timed write.ours /usr/sbin/nandwrite -p /dev/mtd5 -g {off} -l {len} -m /tmp/pkg/Program.bin
    flash_erase -q /dev/mtd5 0 0
    timed write.peer {nandwrite} -q -p /dev/mtd5 /tmp/img
    timed check.ours update -local /tmp/pkg program -check
    timed shells.ours shells
done
cp /var/log/update.log $OUT/
# one install alone in the log: how often it read the whole package for its CRC
: >/var/log/update.log
ours
grep -c 'count file crc' /var/log/update.log >$OUT/crc_passes
nanddump -q -l {len} -f /tmp/back /dev/mtd5 && cmp /tmp/back /tmp/img && echo verified >$OUT/verified
"""


class TimedNand(Nand):
    """nandsim with its data-sheet delays switched on."""

    def setup(self) -> str:
        return super().setup().replace("nand_load ", "nand_load do_delays=1 ", 1)


@pytest.mark.bench
def test_bench_install_against_mtd_utils(vm):
    if not vm.has_update:
        pytest.skip("no update build")
    package = pkgbuild.build({pkgbuild.PROGRAM: random.Random(64).randbytes(SIZE)})
    length, offset, _ = pkgbuild.entries(package)[pkgbuild.PROGRAM]
    fmt = {"off": offset, "len": length, "nandwrite": NANDWRITE}
    chips = {"nandsim": (Nand(), ROUNDS), "nandsim_timed": (TimedNand(), ROUNDS)}
    scenarios = [Scenario(f"install_64mib_{name}",
                          SETUP.format(**fmt) + ROUND.format(rounds=rounds, **fmt), flash=chip,
                          files={"Program.bin": package}, timeout=1500)
                 for name, (chip, rounds) in chips.items()]
    results = vm.run(scenarios, vms=2)
    lines = []
    for sc, (name, (_, rounds)) in zip(scenarios, chips.items()):
        r = results[sc.name]
        assert r.ok, r.describe()
        assert r.path("verified").exists(), r.describe()
        runs = round_times(r.text("times"))
        m = medians(runs)
        flash_ours = m["erase.ours"] + m["write.ours"]
        flash_peer = m["erase.peer"] + m["write.peer"]
        lines += [
            f"{name}: install 64 MiB: update {spread(runs['install.ours'], ' s', 2)}, "
            f"flash_erase + nandwrite -p {spread(runs['install.peer'], ' s', 2)}, ratio "
            f"{spread(ratios(runs, 'install.ours', 'install.peer'))}; with the bytes read back "
            f"(nanddump + cmp) {spread(runs['install.peerv'], ' s', 2)}, ratio "
            f"{spread(ratios(runs, 'install.ours', 'install.peerv'))}",
            f"  erase: flash_eraseall applet {m['erase.ours']:.2f} s, flash_erase "
            f"{m['erase.peer']:.2f} s, ratio {m['erase.ours'] / m['erase.peer']:.3f}",
            f"  write: device nandwrite line {m['write.ours']:.2f} s, nandwrite "
            f"{m['write.peer']:.2f} s, ratio {m['write.ours'] / m['write.peer']:.3f}",
            f"  erase + write {flash_ours:.2f} s against {flash_peer:.2f} s; the rest of the "
            f"install {m['install.ours'] - flash_ours:.2f} s, of it the check-only run "
            f"(start, relaunch, CRC pass over the package) {m['check.ours']:.2f} s and its 12 "
            f"shell commands (killall of the daemons and the JFFS2 collectors, rm) "
            f"{m['shells.ours']:.2f} s",
            f"  package CRC passes in one install: {r.text('crc_passes').strip()}",
            "  (guest clock)"]
        assert r.text("crc_passes").strip() == "1", r.describe()
    print("\n" + "\n".join(lines))
    (Path(__file__).resolve().parents[2] / "build" / "bench-install.txt").write_text(
        "\n".join(lines) + "\n")
