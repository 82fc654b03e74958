"""A whole update in the device sandbox: fetch, checks, the hand-over to the package's own
updater, and the direct installation with the NAND tools as recording stand-ins."""

import pytest

import pkgbuild
from pkgbuild import ACTIVEX, KERNEL, PROGRAM, UPDATER
from sandbox import UPDATE_BIN, tftp_service

RECORD = "/var/runtime/log/update_record.log"

# The package's own updater: records its command line, what the parent left for it to see
# (progress file, package link), and ends with the status the test chose.
UPDATER_SCRIPT = b"""#!/bin/sh
NAME=pkg_updater
. /standin/lib.sh
standin_record "$0" "$@"
cat /tmp/update_rate.log >/tmp/rate_seen_by_updater
ls /tmp >/tmp/files_seen_by_updater
standin_status
"""

IMAGES = {KERNEL: b"K" * 3000, PROGRAM: b"P" * 5000, ACTIVEX: b"W" * 700}


def device(sandbox, version="BNV21P01", board="N9000"):
    sandbox.put("/proc/board_type", board + "\n")
    sandbox.put("/proc/uboot_rev", "2010.06\n")
    sandbox.put("/proc/cmdline", "console=ttyS0 root=/dev/mtdblock5 rootfstype=squashfs\n")
    sandbox.put("/proc/mtd", "dev:    size   erasesize  name\n" + "".join(
        f'mtd{i}: 00100000 00020000 "p{i}"\n' for i in range(8)))
    sandbox.put("/proc/rmc/test", "")
    sandbox.put("/.version", f"PUB:{version}\nINN:INNER_OLD\nBUILD:2024-01-02 03:04:05\n")
    sandbox.put(RECORD, "an older record\n")


def serve(tmp_path, package):
    (tmp_path / "Program.bin").write_bytes(package)
    return [tftp_service(tmp_path)]


def with_updater(**kw):
    return pkgbuild.build({**IMAGES, UPDATER: UPDATER_SCRIPT}, **kw)


def run(sandbox, tmp_path, package, *words, **kw):
    return sandbox.run(["update", "-tftp", "127.0.0.1", *words],
                       services=serve(tmp_path, package), daemons=True, timeout=90, **kw)


def test_handover_runs_the_packages_updater_then_reboots(sandbox, tmp_path):
    device(sandbox)
    res = run(sandbox, tmp_path, with_updater(), "all")
    assert res.rc == 0, res.stdout
    # moved into RAM first, then fetched, checked, daemons stopped, one pass "All.bin"
    assert res.file("/tmp/memupdate") == UPDATE_BIN.read_bytes()
    assert [n for n, _ in res.all_calls()] == ["pidof", "killall", "pkg_updater"]
    assert res.calls("killall") == [["/bin/killall", "daemon", "core"]]
    assert res.daemons_ended == {"daemon": "TERM", "core": "TERM"}
    assert res.calls("pkg_updater") == [
        ["/tmp/busybox", "update", "-local", "/tmp/", "all", "-w", "-loop"]]
    assert ("Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local /tmp/ all"
            "  -w -loop)\n") in res.stdout
    # the package link existed while the updater ran and was moved back afterwards
    assert "lnAll.bin" in res.file("/tmp/files_seen_by_updater").decode().split()
    assert "create hard link /tmp//lnAll.bin success" in res.log
    assert not res.exists("/tmp/lnAll.bin")
    assert res.file("/tmp/rate_seen_by_updater") == b"20"
    assert res.file("/tmp/update_rate.log") == b"100"
    # a run with the updater kind leaves the summary to the child
    assert "update all success!" not in res.stdout
    assert res.stdout.endswith("done!Update success. System reboot now...") or \
        res.stdout.endswith("Update success. System reboot now...")
    record = res.file(RECORD).decode().splitlines()
    assert record[:2] == ["Previous Verion: INNER_OLD", "Upgraded Verion: INNER_NEW"]
    assert len(record) == 3 and record[2].strip()
    assert not res.exists("/tmp/Program.bin")
    # reboot request after the 6-second pause, then 2 and 1 seconds later
    assert len(res.sigterms) == 3
    assert res.sigterms[0] >= 6
    assert 1.5 < res.sigterms[1] - res.sigterms[0] < 3
    assert res.file("/proc/rmc/test") == b"r"


@pytest.mark.parametrize("words,code", [(["all"], 3), (["program", "-w"], 1)])
def test_updaters_status_decides(sandbox, tmp_path, words, code):
    device(sandbox)
    sandbox.standin_exit("pkg_updater", code)
    res = run(sandbox, tmp_path, with_updater(), *words)
    name = "All.bin" if words == ["all"] else "Program.bin"
    assert res.rc == code
    assert f"update {name} failed! ulRet={code}update failed! please try again!, " \
           f"ulRet={code}\n" in res.stdout
    assert "Update failed. System reboot soon..." in res.stdout
    assert "success" not in res.stdout
    assert res.file("/tmp/update_rate.log") == b"101"
    assert len(res.sigterms) == 3  # a failed normal update reboots, "-w" or not
    assert res.file(RECORD) == b"an older record\n"
