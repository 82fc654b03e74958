"""A fleet rehearsal of the cloud download (fleet.py): about 20 devices, each in its own
network namespace, root and RAM /tmp, on one bridge with one server behind a shaped link,
through a server restart, a server that cuts every answer, packet loss and delay, and a
package replaced on the server mid-rollout; every device's result is read afterwards.
"""

import os

import pytest

import pkgbuild
from fleet import HOST_NAME, Fleet
from sandbox import Sandbox
from test_install import device
from test_transfer import package

MiB = 1024 * 1024
DEVICES = 20
SIZE = 8 * MiB


def fleet_package(size: int = SIZE, pub: str = "BNV21P02") -> bytes:
    return pkgbuild.build({pkgbuild.PROGRAM: os.urandom(size - 2 * 4096)}, pub=pub)


@pytest.fixture(scope="module")
def lower():
    """One prepared device root that every device's overlay starts from."""
    box = Sandbox()
    device(box)
    # partitions that take the package's image, and a name server on the bridge
    box.put("/proc/mtd", "dev:    size   erasesize  name\n" + "".join(
        f'mtd{i}: 02000000 00020000 "p{i}"\n' for i in range(8)))
    box.put("/etc/resolv.conf", "nameserver 10.77.0.1\noptions timeout:1 attempts:3\n")
    box.put("/etc/nsswitch.conf", "hosts: files dns\n")
    run = box.root / "standin" / "run"
    (run / "calls").mkdir(parents=True)
    (run / "conf").write_text("IGNORE_TERM=0\nREBOOT_ON_TERM=0\nDAEMONS=''\nCWD='/'\n"
                              "STDIN_TTY=0\n")
    yield box.root
    box.close()


@pytest.fixture
def fleet(lower, tmp_path):
    made = []

    def make(**kw):
        f = Fleet(devices=kw.pop("devices", DEVICES), package=kw.pop("package", None)
                  or fleet_package(), lower=lower, work=tmp_path / f"fleet{len(made)}", **kw)
        made.append(f)
        return f
    yield make
    for f in made:
        f.close()


def check_all(f, query="", host="10.77.0.1"):
    return ["update", "-nimbus", f.url(query, host), "all", "-check"]


def test_clean_link_every_device_verified_at_the_link_rate(fleet):
    f = fleet()
    run = f.run(check_all(f), timeout=120)
    assert run.correct() == DEVICES, run.results
    assert run.server_bytes <= 1.05 * run.ideal_bytes
    # shared, generous bound: the link is the limit, not the tool (CI's 2 cores included)
    assert run.seconds < 4 * run.ideal_seconds + 10


@pytest.mark.slow
def test_server_restart_mid_rollout_every_device_continues(fleet):
    # 1 MiB/s per connection: each device has about a third of the package when the server
    # goes away for 2 s, and continues from there
    f = fleet(limit_rate="1m")
    run = f.run(check_all(f), timeout=180, restart_at=3, down_for=2)
    assert run.correct() == DEVICES, run.results
    assert run.server_bytes <= 1.2 * run.ideal_bytes
    assert all(a >= 2 for a in run.attempts)  # the restart was met by every device


@pytest.mark.slow
def test_server_that_cuts_every_answer_after_4_mib(fleet):
    f = fleet(server="peer")
    run = f.run(check_all(f, f"abort_after={4 * MiB}"), timeout=180)
    assert run.correct() == DEVICES, run.results
    assert run.server_bytes <= 1.2 * run.ideal_bytes
    assert all(a == 2 for a in run.attempts)


@pytest.mark.slow
def test_loss_and_delay_by_name_no_false_success(fleet):
    # 10 % loss on everything the server and the name server send, 20 ms more delay: the name
    # is looked up once, continued requests keep its address
    f = fleet(delay_ms=20)
    run = f.run(check_all(f, host=HOST_NAME), timeout=280, loss_pct=10)
    tokens = [r[1] if r else None for r in run.results]
    assert None not in tokens
    # every device ends verified, or refuses with a cause that is not a lost lookup after the
    # download had begun (a continued request never looks the name up again)
    for token, attempts in zip(tokens, run.attempts):
        assert token == "verified" or token in ("no-answer", "fetch-failed", "unknown-host")
        assert not (token == "unknown-host" and attempts > 1)
    assert run.correct() >= DEVICES // 2, run.results


@pytest.mark.slow
def test_package_replaced_between_first_answer_and_resume(fleet):
    # a cut at 2 s (a restart), the package replaced while the server is down: the continued
    # requests' If-Range names the old build, so each is answered with the new one whole
    old = fleet_package()
    new = fleet_package(SIZE + 4096, pub="BNV21P03")  # its own tag: another size
    f = fleet(limit_rate="1m", package=old)
    run = f.run(check_all(f), timeout=180, restart_at=2, down_for=1, replace_at=2.5,
                replacement=new)
    # no device joins the two builds: each ends verified (the new one) or refuses honestly
    assert all(r in ((0, "verified"), (-4, "crc"), (4, "bad-answer")) for r in run.results), \
        run.results
    assert run.correct() == DEVICES, run.results


def test_last_install_result_survives_the_reboot(fleet):
    # an install (not a check) against a server that is not there: its result goes to the
    # persistent file too; the second boot has a fresh /tmp and still reads it
    f = fleet(devices=3, package=fleet_package())
    first = f.run(["update", "-nimbus", f.url() + "x", "all"], timeout=60)
    assert first.results == [(4, "not-found")] * 3
    second = f.run(["cat", "/tmp/update_result.log"], timeout=30)
    assert second.results == [None] * 3  # /tmp is gone with the reboot
    for line in second.persistent:
        code, token, received, attempts, when = line.split()
        assert (code, token, attempts) == ("4", "not-found", "1")
        assert int(received) == 0 and int(when) > 1_700_000_000
