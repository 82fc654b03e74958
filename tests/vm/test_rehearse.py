"""devkit/rehearse end to end: a good package is installed and read back as packaged, a
package with a bad CRC is refused and leaves every partition as it was."""
import os
import random
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("UPDATE_BUILD_DIR", REPO / "build")).resolve()
FWPACK = BUILD / "tools" / "fwpack" / "fwpack"


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    if not shutil.which("qemu-system-x86_64"):
        pytest.skip("qemu-system-x86_64 is not installed")
    if not (BUILD / "src" / "update").exists() or not FWPACK.exists():
        pytest.skip("no update or fwpack build")
    w = tmp_path_factory.mktemp("rehearse")
    rng = random.Random(4242)
    (w / "k.bin").write_bytes(rng.randbytes(200000))
    (w / "p.bin").write_bytes(rng.randbytes(300000))
    common = ["--key", "0", "--pub", "BNV21P02", "--board", "N9000",
              "--kernel", str(w / "k.bin"), "--program", str(w / "p.bin")]
    subprocess.run([str(FWPACK), "create", "-o", str(w / "good.bin"), *common], check=True)
    subprocess.run([str(FWPACK), "create", "-o", str(w / "badcrc.bin"), "--crc", "1234",
                    *common], check=True)

    def rehearse(name):
        return subprocess.run([str(REPO / "devkit" / "rehearse"), str(w / f"{name}.bin")],
                              capture_output=True, text=True, timeout=600)

    with ThreadPoolExecutor(2) as pool:
        return dict(zip(["good", "badcrc"], pool.map(rehearse, ["good", "badcrc"])))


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
    progress = r.stdout.split("== progress", 1)[1].split("== partitions", 1)[0]
    assert "final: 100" in progress, r.stdout


def test_bad_crc_is_refused_and_changes_nothing(reports):
    r = reports["badcrc"]
    assert r.returncode == 0, r.stderr
    assert "payload CRC MISMATCH (stored 1234" in r.stdout
    assert "update check crc failed." in r.stdout
    assert all("unchanged" in line for line in partition_lines(r.stdout).values()), r.stdout
    assert "== summary: no partition changed" in r.stdout
