"""devkit/rehearse end to end: a good 2 MB package is installed and read back as packaged, on
the NAND layout (key 0) and the NOR layout (key 4); a package with a bad CRC is refused and
leaves every partition as it was; the report leads with a short summary."""
import os
import xml.etree.ElementTree as ET
import random
import re
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("UPDATE_BUILD_DIR", REPO / "build")).resolve()
FWPACK = BUILD / "tools" / "fwpack" / "fwpack"
NOR_UPDATE = Path(os.environ.get("UPDATE_NOR_BUILD_DIR", REPO / "build-nor")).resolve() / \
    "src" / "update"


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    if not shutil.which("qemu-system-x86_64"):
        pytest.skip("qemu-system-x86_64 is not installed")
    if not (BUILD / "src" / "update").exists() or not FWPACK.exists():
        pytest.skip("no update or fwpack build")
    w = tmp_path_factory.mktemp("rehearse")
    rng = random.Random(4242)
    (w / "k.bin").write_bytes(rng.randbytes(1200000))
    (w / "p.bin").write_bytes(rng.randbytes(900000))
    common = ["--pub", "BNV21P02", "--board", "N9000",
              "--kernel", str(w / "k.bin"), "--program", str(w / "p.bin")]
    subprocess.run([str(FWPACK), "create", "-o", str(w / "good.bin"), "--key", "0", *common],
                   check=True)
    subprocess.run([str(FWPACK), "create", "-o", str(w / "badcrc.bin"), "--key", "0", "--crc",
                    "1234", *common], check=True)
    subprocess.run([str(FWPACK), "create", "-o", str(w / "nor.bin"), "--key", "4", *common],
                   check=True)
    runs = {"good": ["--svg", str(w / "good.svg")], "badcrc": [], "nor": ["--key", "4"]}
    if not NOR_UPDATE.exists():
        del runs["nor"]

    def rehearse(name):
        return subprocess.run([str(REPO / "devkit" / "rehearse"), *runs[name],
                               str(w / f"{name}.bin")], capture_output=True, text=True,
                              timeout=600)

    with ThreadPoolExecutor(len(runs)) as pool:
        out = dict(zip(runs, pool.map(rehearse, runs)))
    out["svg"] = w / "good.svg"
    return out


def partition_lines(out: str) -> dict:
    lines = out.split("== partitions\n", 1)[1].split("== reboot", 1)[0].splitlines()
    return {line.split()[0]: line for line in lines}


def test_good_package_is_written_read_back_and_reboots(reports):
    r = reports["good"]
    assert r.returncode == 0, r.stderr
    parts = partition_lines(r.stdout)
    for dev in ["/dev/mtd4", "/dev/mtd5"]:
        assert "CHANGED" in parts[dev] and parts[dev].endswith(": matches"), r.stdout
    for dev in ["/dev/mtd1", "/dev/mtd2", "/dev/mtd3", "/dev/mtd7"]:
        assert "unchanged" in parts[dev], r.stdout
    assert "read back as packaged: kernel, program" in r.stdout
    assert "the tool asked for a reboot" in r.stdout
    assert "Update success. System reboot now..." in r.stdout
    # the progress was seen rising to its end
    progress = r.stdout.split("== progress", 1)[1]
    assert "final: 100" in progress, r.stdout
    # each image partition: the bytes the writers were told to write and their time
    assert "CHANGED   written   1200000 B" in parts["/dev/mtd4"], r.stdout
    assert "CHANGED   written    900000 B" in parts["/dev/mtd5"], r.stdout
    assert re.search(r"written {4}900000 B +\d+\.\d s", parts["/dev/mtd5"]), r.stdout


def test_report_leads_with_a_short_summary_and_folds_progress_fragments(reports):
    r = reports["good"]
    head, _, details = r.stdout.partition("== details\n")
    assert details and len(head.encode()) < 4096, head
    assert head.startswith("== summary: read back as packaged: kernel, program; ")
    assert "result 0 ok" in head.splitlines()[0]
    # one line for every applet run however many steps it printed, and no carriage return
    assert "\r" not in r.stdout
    erase = [line for line in details.splitlines() if line.startswith("Erasing 128 Kibyte")]
    assert len(erase) == 2 and all(line.endswith(" progress steps)") for line in erase), erase
    assert len(r.stdout.encode()) < 16384
    # the progress picture: an SVG whose line climbs to the top
    svg = ET.parse(reports["svg"]).getroot()
    line = svg.find("{http://www.w3.org/2000/svg}polyline")
    ys = [float(p.split(",")[1]) for p in line.get("points").split()]
    assert len(ys) >= 4 and min(ys) < ys[0]


def test_nor_layout_is_written_through_the_whole_chip(reports):
    if "nor" not in reports:
        pytest.skip("no board-key-4 build (build-nor)")
    r = reports["nor"]
    assert r.returncode == 0, r.stderr
    assert "== layout key 4 on mtdram (NOR)" in r.stdout
    parts = partition_lines(r.stdout)
    for dev, length in (("/dev/mtd4", 1200000), ("/dev/mtd5", 900000)):
        assert f"CHANGED   written {length:>9} B" in parts[dev], r.stdout
        assert parts[dev].endswith(": matches"), r.stdout
    for dev in ("/dev/mtd1", "/dev/mtd2", "/dev/mtd3"):
        assert "unchanged" in parts[dev], r.stdout
    assert "/tmp/busybox flashcp -g 4096 -l 1200000 -o 1572864" in r.stdout
    assert "read back as packaged: kernel, program" in r.stdout


def test_bad_crc_is_refused_and_changes_nothing(reports):
    r = reports["badcrc"]
    assert r.returncode == 0, r.stderr
    assert "payload CRC MISMATCH (stored 1234" in r.stdout
    assert "update check crc failed." in r.stdout
    assert all("unchanged" in line for line in partition_lines(r.stdout).values()), r.stdout
    assert "== summary: no partition changed" in r.stdout
