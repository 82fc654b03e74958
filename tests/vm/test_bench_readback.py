"""Benchmark in the virtual device (bench/vm_install.sh readback, or -m bench): what the NAND
read-back adds to writing an image. A 64 MiB application image is written into the nandsim
application partition with the device's nandwrite command line, as the partition writer runs
it after its erase, and then read back and compared with the package through the tool's own
read-back (tests/drivers/flash_driver); rounds alternate the order of the timed steps.

Two chips: nandsim as it comes (a page program or read is a copy in RAM plus the software
ECC, so the read-back weighs what the CPU work weighs) and nandsim with its data-sheet
timings (do_delays=1: 25 us page access, 200 us page program, 2 ms block erase, 50/40 ns a
byte in and out), which is what a device's NAND costs.

Prints the medians and the ratio read-back / (erase + write); lower is better."""
import os
import random
import statistics
import sys
from pathlib import Path

import pytest

from vm import Nand, Scenario, build_dir

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
SIZE = 64 << 20
DRIVER = build_dir("UPDATE_BUILD_DIR", "build") / "tests" / "drivers" / "flash_driver"

SCRIPT = """mkdir -p /var/log
cp $IN/Program.bin /tmp/Program.bin
cp $IN/flash_driver /tmp/flash_driver && chmod +x /tmp/flash_driver
write() {{ /usr/sbin/nandwrite -p /dev/mtd5 -g {off} -l {len} -m /tmp/Program.bin; }}
readback() {{ /tmp/flash_driver verify /dev/mtd5 /tmp/Program.bin {off} {len}; }}
for i in $(seq {rounds}); do
    timed erase update flash_eraseall /dev/mtd5
    timed write write
    timed readback readback
    if [ $((i % 2)) = 0 ]; then
        timed readback readback
        timed erase update flash_eraseall /dev/mtd5
        timed write write
    fi
done
readback >$OUT/verified
"""


def medians(text):
    runs = {}
    for line in text.splitlines():
        name, t0, t1 = line.split()
        runs.setdefault(name, []).append((int(t1) - int(t0)) / 1e9)
    return {name: statistics.median(v) for name, v in runs.items()}


@pytest.mark.bench
def test_bench_readback_against_the_write(vm):
    if not vm.has_update or not DRIVER.exists():
        pytest.skip("no update build")
    package = pkgbuild.build({pkgbuild.PROGRAM: random.Random(64).randbytes(SIZE)})
    length, offset, _ = pkgbuild.entries(package)[pkgbuild.PROGRAM]
    chips = {"nandsim": (Nand(), ROUNDS), "nandsim_timed": (Nand(delays=True), ROUNDS)}
    scenarios = [Scenario(f"readback_64mib_{name}",
                          SCRIPT.format(off=offset, len=length, rounds=rounds), flash=chip,
                          files={"Program.bin": package, "flash_driver": DRIVER}, timeout=1500)
                 for name, (chip, rounds) in chips.items()]
    results = vm.run(scenarios, vms=2)
    lines = []
    for sc, name in zip(scenarios, chips):
        r = results[sc.name]
        assert r.ok, r.describe()
        assert "result=0" in r.text("verified"), r.describe()
        m = medians(r.text("times"))
        flash = m["erase"] + m["write"]
        lines += [
            f"{name}: 64 MiB image: erase {m['erase']:.2f} s, write {m['write']:.2f} s, "
            f"read-back {m['readback']:.2f} s; read-back / write "
            f"{m['readback'] / m['write']:.3f}, read-back / (erase + write) "
            f"{m['readback'] / flash:.3f}",
            f"  (medians of {ROUNDS} rounds, guest clock)"]
    print("\n" + "\n".join(lines))
    (Path(__file__).resolve().parents[2] / "build" / "bench-readback.txt").write_text(
        "\n".join(lines) + "\n")
