"""Progress while the real writer runs, on the virtual device: an install whose application
image takes several seconds to program (24 MiB, nandsim with its data-sheet timings) while a
sampler in the guest reads "/tmp/update_rate.log" every 50 ms. The sampler only observes.

1. With the device's processes visible under /proc (proc_mirror), the value moves during the
   kernel write (between nothing and its mark 60) and during the application write (strictly
   between 60 and 65, the marks before and after that step), never goes back, and ends at 100.
2. The same install where the writer's /proc entry does not exist (the fake /proc as
   fake_proc leaves it): only the steps' own marks are published, as before."""
import random
import sys
from pathlib import Path

import pytest

from vm import PAGE, Nand, Scenario

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402

# Whole pages, so the device's nandwrite line runs mtd-utils' nandwrite itself (no pipe in
# front of it): the process the tool started is the one reading the image.
rng = random.Random(27)
IMAGES = {pkgbuild.KERNEL: rng.randbytes(2048 * PAGE),
          pkgbuild.PROGRAM: rng.randbytes(12288 * PAGE),
          pkgbuild.ACTIVEX: rng.randbytes(16 * PAGE)}
# The marks the install publishes after its steps on this board (no slave partitions), then
# the worker's end.
MARKS = [60, 65, 70, 80, 85, 99, 100]

SCRIPT = """fake_proc board_type=N9000 uboot_rev=2010.06 'cmdline=console=ttyS0 root=/dev/mtdblock5' \\
    rmc/test=
{mirror}
mkdir -p /var/runtime/log /tmp/pkg
printf 'PUB:BNV21P01\\nINN:INNER_OLD\\nBUILD:2024-01-02 03:04:05\\n' >/.version
cp $IN/pkg.bin /tmp/pkg/Program.bin
(
    last=
    while :; do
        v=
        read -r v </tmp/update_rate.log 2>/dev/null
        if [ -n "$v" ] && [ "$v" != "$last" ]; then echo "$v" >>/tmp/rates; last=$v; fi
        sleep 0.05
    done
) </dev/null >/dev/null 2>&1 &
sampler=$!
update -local /tmp/pkg all -w >$OUT/install.out 2>&1
echo $? >$OUT/install.rc
kill $sampler
cp /tmp/rates $OUT/rates
cat /tmp/update_rate.log >$OUT/final 2>/dev/null
"""


@pytest.fixture(scope="module")
def results(vm):
    if not vm.has_update:
        pytest.skip("no update build")
    pkg = {"pkg.bin": pkgbuild.build(IMAGES, inner="INNER_NEW", pub="BNV21P02")}
    r = vm.run([Scenario("mirrored", SCRIPT.format(mirror="proc_mirror"),
                         flash=Nand(delays=True), files=pkg, timeout=150),
                Scenario("hidden", SCRIPT.format(mirror=""), flash=Nand(), files=pkg,
                         timeout=120)])
    return r


def rates(r):
    assert r.ok, r.describe()
    assert r.text("install.rc").strip() == "0", r.text("install.out")
    assert "done!" in r.text("install.out")
    return [int(v) for v in r.text("rates").split()]


def test_progress_moves_with_the_bytes_written(results):
    seen = rates(results["mirrored"])
    assert seen == sorted(seen), seen
    assert seen[-1] == 100 and results["mirrored"].text("final").strip() in ("", "100"), seen
    # The marks after the short steps follow each other too fast for a 50 ms sampler.
    assert 60 in seen, seen
    # The application write: strictly between the marks before and after it, and only
    # while it runs (after 60, before 65 or anything later).
    program = [v for v in seen if 60 < v < 65]
    assert len(program) >= 3, seen
    later = next(i for i, v in enumerate(seen) if v >= 65)
    assert seen.index(60) < seen.index(program[0]) and seen.index(program[-1]) < later, seen
    # The kernel write starts from nothing.
    assert any(0 < v < 60 for v in seen), seen
    print(f"progress seen: {seen}; {results['mirrored'].seconds:.1f} s guest time")


def test_without_the_writer_s_proc_entry_only_the_marks_are_published(results):
    seen = rates(results["hidden"])
    assert seen == sorted(seen), seen
    assert set(seen) <= {0, *MARKS} and seen[-1] == 100, seen
