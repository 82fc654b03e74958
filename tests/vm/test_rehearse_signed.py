"""devkit/rehearse with the signed build (devkit/setup's build-signed): the signature beside
the package goes into the virtual device with it, so a signed package installs; a signature
that does not fit the package (given with --signature) is refused and nothing changes."""
import os
import random
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from test_rehearse import partition_lines

REPO = Path(__file__).resolve().parents[2]
SIGNED = Path(os.environ.get("UPDATE_SIGNED_BUILD_DIR", REPO / "build-signed")).resolve()
FWPACK = SIGNED / "tools" / "fwpack" / "fwpack"
KEY = SIGNED / "keys" / "release.key"


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    if not shutil.which("qemu-system-x86_64"):
        pytest.skip("qemu-system-x86_64 is not installed")
    if not (SIGNED / "src" / "update").exists() or not FWPACK.exists():
        pytest.skip("no signed build")
    w = tmp_path_factory.mktemp("rehearse-signed")
    rng = random.Random(99)
    (w / "k.bin").write_bytes(rng.randbytes(150000))
    common = ["--key", "0", "--pub", "BNV21P02", "--board", "N9000", "--kernel", str(w / "k.bin")]
    for name, inner in (("good", "IN-1"), ("other", "IN-2")):
        subprocess.run([str(FWPACK), "create", "-o", str(w / f"{name}.bin"), "--inner", inner,
                        *common], check=True)
        subprocess.run([str(FWPACK), "sign", "-s", str(KEY), str(w / f"{name}.bin")], check=True)
    env = {**os.environ, "UPDATE_BUILD_DIR": str(SIGNED)}

    def rehearse(args):
        return subprocess.run([str(REPO / "devkit" / "rehearse"), *args], capture_output=True,
                              text=True, timeout=600, env=env)

    runs = {"good": [str(w / "good.bin")],
            "mismatch": ["--signature", str(w / "other.bin.minisig"), str(w / "good.bin")]}
    with ThreadPoolExecutor(2) as pool:
        return dict(zip(runs, pool.map(rehearse, runs.values())))


def test_signature_beside_the_package_is_taken_along(reports):
    r = reports["good"]
    assert r.returncode == 0, r.stderr
    assert "good.bin.minisig placed beside the package" in r.stdout
    assert "package signature good, key id " in r.stdout
    assert "read back as packaged: kernel" in r.stdout


def test_signature_of_another_package_is_refused(reports):
    r = reports["mismatch"]
    assert r.returncode == 0, r.stderr
    assert "package signature check failed." in r.stdout
    assert all("unchanged" in line for line in partition_lines(r.stdout).values()), r.stdout
