"""Fixtures of the virtual-device tier; the API is described in vm.py.

``vm`` (session): the VirtualDevice of ``vm.build_device``: the device sandbox's rootfs with
real flash tools, Debian's kernel and the update builds of build/ and build-nor/. Without
qemu-system-x86_64 the tier is skipped; everything else missing is an error.
"""
import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from vm import build_device  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "bench: benchmark in the virtual device (-m bench)")


def pytest_collection_modifyitems(config, items):
    if "bench" in (config.getoption("-m") or ""):
        return
    skip = pytest.mark.skip(reason="benchmark: run with -m bench")
    for item in items:
        if "bench" in item.keywords:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def vm(tmp_path_factory):
    if not shutil.which("qemu-system-x86_64"):
        pytest.skip("qemu-system-x86_64 is not installed")
    return build_device(tmp_path_factory.mktemp("vm"))
