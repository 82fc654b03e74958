"""Benchmark in the virtual device (bench/vm_install.sh readback, or -m bench): what the NAND
read-back adds to writing an image. A 64 MiB application image is written into the nandsim
application partition with the device's nandwrite command line, as the partition writer runs
it after its erase, and then read back and compared with the package through the tool's own
read-back (tests/drivers/flash_driver); rounds alternate the order of the timed steps.

Two chips: nandsim as it comes (a page program or read is a copy in RAM plus the software
ECC, so the read-back weighs what the CPU work weighs) and nandsim with its data-sheet
timings (do_delays=1: 25 us page access, 200 us page program, 2 ms block erase, 50/40 ns a
byte in and out), which is what a device's NAND costs.

The read-back is also timed against a plain sequential read of the same range through the
partition (busybox dd in erase blocks into /dev/null), the floor of any read-back there.

Prints the medians of the rounds with their range, the ratios read-back / (erase + write)
and read-back / plain read, taken round by round; lower is better."""
import os
import random
import sys
from pathlib import Path

import pytest

from vm import Nand, Scenario, build_dir

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402
from benchstats import medians, ratios, rounds, spread  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
SIZE = 64 << 20
DRIVER = build_dir("UPDATE_BUILD_DIR", "build") / "tests" / "drivers" / "flash_driver"

SCRIPT = """mkdir -p /var/log
cp $IN/Program.bin /tmp/Program.bin
cp $IN/flash_driver /tmp/flash_driver && chmod +x /tmp/flash_driver
write() {{ /usr/sbin/nandwrite -p /dev/mtd5 -g {off} -l {len} -m /tmp/Program.bin; }}
readback() {{ /tmp/flash_driver verify /dev/mtd5 /tmp/Program.bin {off} {len}; }}
seqread() {{ dd if=/dev/mtd5 of=/dev/null bs=131072 count={blocks} 2>/dev/null; }}
for i in $(seq {rounds}); do
    timed erase update flash_eraseall /dev/mtd5
    timed write write
    if [ $((i % 2)) = 1 ]; then
        timed readback readback; timed seqread seqread
    else
        timed seqread seqread; timed readback readback
    fi
done
readback >$OUT/verified
"""


@pytest.mark.bench
def test_bench_readback_against_the_write(vm):
    if not vm.has_update or not DRIVER.exists():
        pytest.skip("no update build")
    package = pkgbuild.build({pkgbuild.PROGRAM: random.Random(64).randbytes(SIZE)})
    length, offset, _ = pkgbuild.entries(package)[pkgbuild.PROGRAM]
    chips = {"nandsim": (Nand(), ROUNDS), "nandsim_timed": (Nand(delays=True), ROUNDS)}
    scenarios = [Scenario(f"readback_64mib_{name}",
                          SCRIPT.format(off=offset, len=length, rounds=rounds,
                                        blocks=-(-length // 131072)), flash=chip,
                          files={"Program.bin": package, "flash_driver": DRIVER}, timeout=1500)
                 for name, (chip, rounds) in chips.items()]
    results = vm.run(scenarios, vms=2)
    lines = []
    for sc, name in zip(scenarios, chips):
        r = results[sc.name]
        assert r.ok, r.describe()
        assert "result=0" in r.text("verified"), r.describe()
        runs = rounds(r.text("times"))
        m = medians(runs)
        flash = [e + w for e, w in zip(runs["erase"], runs["write"])]
        lines += [
            f"{name}: 64 MiB image: erase {spread(runs['erase'], ' s')}, write "
            f"{spread(runs['write'], ' s')}, read-back {spread(runs['readback'], ' s')}, "
            f"plain sequential read {spread(runs['seqread'], ' s')}",
            f"  read-back / write {m['readback'] / m['write']:.3f}, read-back / (erase + write) "
            f"{spread([b / f for b, f in zip(runs['readback'], flash)])}, read-back / plain read "
            f"{spread(ratios(runs, 'readback', 'seqread'))} (guest clock)"]
    print("\n" + "\n".join(lines))
    (Path(__file__).resolve().parents[2] / "build" / "bench-readback.txt").write_text(
        "\n".join(lines) + "\n")
