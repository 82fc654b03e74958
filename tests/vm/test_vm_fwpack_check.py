"""fwpack check against the device on real MTD: one table of packages for board keys 0, 1 and
6 (NAND, nandsim cut into each board's partitions) and 4 (NOR, mtdram split into the layout's
partitions), each run through "fwpack check" on the host and through the board's own build
with "-check" in the virtual device, where the plan is proven against what MEMGETINFO says.
Both must reach the same verdict, exit status, result line and refusal reason: images that
fit and images that do not, ranges outside the checked payload, NOR ranges outside the
image's own partition. The sandbox cannot show the fit: it has no MTD."""
import random
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from vm import BLOCK, LAYOUT0_PARTS, NOR_KEY4_PARTS, Nand, Nor, Scenario

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402
from pkgbuild import FWPACK  # noqa: E402

rng = random.Random(2626)
MiB = 1 << 20

# The device of every scenario: older than the packages, a root file system that is not
# yaffs2 (the NAND writer takes every image plain, as fwpack assumes).
IDENTITY = ["--board", "N9000", "--pub", "BNV21P01", "--inner", "INNER_OLD",
            "--uboot-rev", "2010.06"]
DEVICE = r"""fake_proc board_type=N9000 uboot_rev=2010.06 'cmdline=console=ttyS0 root=/dev/mtdblock5'
printf 'PUB:BNV21P01\nINN:INNER_OLD\nBUILD:2024-01-02 03:04:05\n' >/.version
mkdir -p /var/runtime/log
"""
# One check per line of $IN/list ("NAME WORDS..."); a boot-loader request asks the operator
# before it reads the package, so every run gets a yes.
CHECKS = DEVICE + r"""while read -r name words; do
    rm -rf /tmp/pkg && mkdir -p /tmp/pkg && cp "$IN/$name.bin" /tmp/pkg/Program.bin
    printf 'y\r' | $TOOL -local /tmp/pkg/ $words -check >"$OUT/$name.out" 2>&1
    echo $? >"$OUT/$name.rc"
    cp /tmp/update_result.log "$OUT/$name.result"
done <"$IN/list"
"""

# Each board: the build in the virtual device, its flash cut into the board's partitions
# (sizes from its partition table, in erase blocks), and the build's flag of the VM.
BOARDS = {
    0: ("update", Nand(parts=LAYOUT0_PARTS), "has_update"),
    # key 1: no web client partition, the backup environment on mtd6
    1: ("update-key1", Nand(parts=(1, 6, 4, 64, 64, 836, 1)), "has_update_key1"),
    # key 6: uboot, fenv, config, kernel, program (0x5A00000), ActiveX, backenv, custom
    6: ("update-key6", Nand(parts=(1, 6, 1, 64, 64, 720, 40, 1, 2)), "has_update_key6"),
    4: ("update-nor", Nor(parts=NOR_KEY4_PARTS), "has_update_nor"),
}


def create(key, images, offsets=None):
    """A package for the board: images by kind, flash offsets by kind (default: the layout's).
    --force lets an image that does not fit through: the device's refusal is the point."""
    with tempfile.TemporaryDirectory() as work:
        w = Path(work)
        args = [str(FWPACK), "create", "--key", str(key), "-o", str(w / "Program.bin"),
                "--force", "--inner", "INNER_NEW", "--pub", "BNV21P02", "--board", "N9000"]
        for kind, data in images.items():
            (w / f"{kind}.img").write_bytes(data)
            args += [f"--{kind}", str(w / f"{kind}.img")]
        for kind, offset in (offsets or {}).items():
            args += ["--flash-offset", f"{kind}={offset}"]
        subprocess.run(args, check=True, capture_output=True)
        return (w / "Program.bin").read_bytes()


def past_the_end(package, pos):
    length, offset, _ = pkgbuild.entries(package)[pos]
    return pkgbuild.set_entry(package, pos, length=len(package) - offset + 1)


def data(n):
    return rng.randbytes(n)


KERNEL0 = create(0, {"kernel": data(3 * BLOCK + 77), "program": data(300000)})
NOR_SOUND = create(4, {"kernel": data(200000), "program": data(300000)})

# name, board key, request words, package, result line, the reason of a refusal
PACKAGES = [
    ("k0_fits", 0, "all", KERNEL0, "0 verified", None),
    ("k0_kernel_12MiB", 0, "all", create(0, {"kernel": data(12 * MiB)}), "-1 plan-refused",
     "image kernel.img of 12582912 bytes does not fit /dev/mtd4 (8388608 bytes)"),
    ("k0_kernel_fills", 0, "uImage", create(0, {"kernel": data(8 * MiB)}), "0 verified", None),
    ("k0_boot_loader_over", 0, "uboot", create(0, {"uboot": data(0xC0000 + 2048)}),
     "-1 plan-refused",
     "image uboot.img of 788480 bytes does not fit /dev/mtd1 (786432 bytes)"),
    ("k0_kernel_in_header", 0, "all", pkgbuild.set_entry(KERNEL0, pkgbuild.KERNEL, offset=3636),
     "-1 plan-refused", "image kernel.img at 3636 length 393293 lies outside the checked payload"),
    ("k0_program_past_end", 0, "all", past_the_end(KERNEL0, pkgbuild.PROGRAM), "-1 plan-refused",
     "image program.img at "),
    ("k1_fits", 1, "all", create(1, {"kernel": data(2 * BLOCK), "program": data(5 * BLOCK)}),
     "0 verified", None),
    ("k1_kernel_over", 1, "all", create(1, {"kernel": data(8 * MiB + 2048)}), "-1 plan-refused",
     "image kernel.img of 8390656 bytes does not fit /dev/mtd4 (8388608 bytes)"),
    ("k6_fits", 6, "all",
     create(6, {"kernel": data(BLOCK), "program": data(3 * BLOCK), "activex": data(BLOCK)}),
     "0 verified", None),
    ("k6_web_client_over", 6, "all", create(6, {"activex": data(0x500000 + 1)}),
     "-1 plan-refused",
     "image activex.img of 5242881 bytes does not fit /dev/mtd6 (5242880 bytes)"),
    ("k4_fits", 4, "all", NOR_SOUND, "0 verified", None),
    ("k4_kernel_in_config", 4, "all", create(4, {"kernel": data(1000)}, {"kernel": 0x100000}),
     "-1 plan-refused", "image kernel.img at 1048576..1049576 lies outside /dev/mtd4 "
     "(1572864..4194304)"),
    ("k4_program_over_the_chip", 4, "all", create(4, {"program": data(0x400000 + 1)}),
     "-1 plan-refused", "image program.img at 4194304..8388609 lies outside /dev/mtd5 "
     "(4194304..8388608)"),
    ("k4_kernel_past_end", 4, "all", past_the_end(NOR_SOUND, pkgbuild.KERNEL), "-1 plan-refused",
     "image kernel.img at "),
]

REFUSED = "update plan refused, nothing changed."
# The rule's own words open the reason; what the tool printed before it on the same line
# (the console has no line end after every text) is left out.
REASON = re.compile(r"((?:image|updater|customization archive|no flash partition) "
                    r"(?!count )\S+ .*)$")


def reason(text):
    """The refusal reason: the line before the plan's refusal, from the rule's words on."""
    lines = [line.strip("\r ") for line in text.splitlines()]
    for before, line in zip(lines, lines[1:]):
        if line.endswith(REFUSED):
            m = REASON.search(before)
            return m.group(1) if m else before.removeprefix("| ")
    return None


def fwpack_check(key, words, package):
    with tempfile.TemporaryDirectory() as work:
        pkg = Path(work) / "Program.bin"
        pkg.write_bytes(package)
        kinds = [] if words == "all" else ["--kind", {"uImage": "kernel"}.get(words, words)]
        r = subprocess.run([str(FWPACK), "check", "--key", str(key), *IDENTITY, *kinds, str(pkg)],
                           capture_output=True, text=True)
    said = dict(re.findall(r"^(verdict|exit status|result): (.*)$", r.stdout, re.M))
    return r, said


@pytest.fixture(scope="module")
def results(vm):
    scenarios = []
    for key, (tool, flash, flag) in BOARDS.items():
        cases = [p for p in PACKAGES if p[1] == key]
        if not getattr(vm, flag):
            continue
        files = {f"{name}.bin": package for name, _, _, package, _, _ in cases}
        files["list"] = "".join(f"{name} {words}\n" for name, _, words, _, _, _ in cases)
        scenarios.append(Scenario(f"key{key}", f"TOOL={tool}\n" + CHECKS, flash=flash,
                                  files=files, timeout=400))
    return vm.run(scenarios, vms=2)


@pytest.mark.parametrize("name,key,words,package,result,why", PACKAGES,
                         ids=[p[0] for p in PACKAGES])
def test_fwpack_check_gives_the_devices_verdict(vm, results, name, key, words, package, result,
                                                 why):
    if f"key{key}" not in results:
        pytest.skip(f"no board-key-{key} build")
    r = results[f"key{key}"]
    assert r.ok, r.describe()
    out = r.text(f"{name}.out")
    rc = int(r.text(f"{name}.rc"))
    host, said = fwpack_check(key, words, package)

    # the device itself, on its own flash
    assert r.text(f"{name}.result") == result + "\n", out
    if why is None:
        assert rc == 0 and reason(out) is None, out
    else:
        assert rc == 255 and why in (reason(out) or ""), out
    # and the package tool, on the board's partition table
    assert said["result"] == result, host.stdout
    assert int(said["exit status"]) == rc
    assert said["verdict"] == ("install" if rc == 0 else "refuse")
    assert host.returncode == (0 if rc == 0 else 1)
    assert reason(host.stdout) == reason(out), (host.stdout, out)
