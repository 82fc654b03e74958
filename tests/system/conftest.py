"""Fixtures of the system tests; the device sandbox is described in sandbox.py."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from sandbox import Sandbox  # noqa: E402


@pytest.fixture
def sandbox():
    if os.geteuid() != 0:
        pytest.skip("the device sandbox needs root (namespaces, chroot, mknod)")
    box = Sandbox()
    try:
        yield box
    finally:
        box.close()


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: long-running case (large packages, 30-s stalls); "
                                       "CI still runs it")
    config.addinivalue_line("markers", "bench: benchmark, run only with -m bench")


def pytest_collection_modifyitems(config, items):
    if "bench" in (config.getoption("-m") or ""):
        return
    skip = pytest.mark.skip(reason="benchmark: run with -m bench")
    for item in items:
        if "bench" in item.keywords:
            item.add_marker(skip)
