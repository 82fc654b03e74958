"""Fixtures of the virtual-device tier; the API is described in vm.py.

``vm`` (session): a VirtualDevice whose initramfs holds the device sandbox's rootfs
(devkit/mkrootfs.sh) and the update builds found in
$UPDATE_BUILD_DIR (default build/) and $UPDATE_NOR_BUILD_DIR (default build-nor/, the
board-key-4 build). Debian's kernel is unpacked once into build/vm/kernel. Without
qemu-system-x86_64 the tier is skipped; everything else missing is an error.
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from vm import VirtualDevice  # noqa: E402

REPO = Path(__file__).resolve().parents[2]


def _build_dir(var, default):
    return Path(os.environ.get(var, REPO / default)).resolve()


@pytest.fixture(scope="session")
def vm(tmp_path_factory):
    if not shutil.which("qemu-system-x86_64"):
        pytest.skip("qemu-system-x86_64 is not installed")
    cache = Path(os.environ.get("VM_CACHE_DIR", REPO / "build" / "vm"))
    kernel = cache / "kernel"
    subprocess.run([str(REPO / "devkit/vm/fetch-kernel.sh"), str(kernel)], check=True,
                   stdout=subprocess.DEVNULL)
    update = _build_dir("UPDATE_BUILD_DIR", "build") / "src" / "update"
    update_nor = _build_dir("UPDATE_NOR_BUILD_DIR", "build-nor") / "src" / "update"
    rootfs = subprocess.run(["bash", str(REPO / "devkit/mkrootfs.sh"),
                             str(_build_dir("UPDATE_BUILD_DIR", "build") / "rootfs")],
                            check=True, capture_output=True, text=True).stdout.strip()
    work = tmp_path_factory.mktemp("vm")
    initramfs = work / "initramfs.cpio.gz"
    cmd = ["/usr/bin/python3", str(REPO / "devkit/vm/mkinitramfs.py"), "--kernel", str(kernel),
           "--out", str(initramfs), "--rootfs", rootfs]
    if update.exists():
        cmd += ["--update", str(update)]
    if update_nor.exists():
        cmd += ["--update-nor", str(update_nor)]
    subprocess.run(cmd, check=True)
    return VirtualDevice(kernel, initramfs, workdir=work, has_update=update.exists(),
                         has_update_nor=update_nor.exists())
