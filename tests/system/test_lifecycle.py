"""One update run at a time, and files that say what happened after every way a run can end:
runs started together, a run killed while its package's updater goes on, killed and cut
downloads, a full "/tmp", a stalled watch and a package updater that hangs."""

import os
import re

import pytest

import pkgbuild
from pkgbuild import UPDATER
from sandbox import BUILD, UPDATE_BIN, ftp_service, tftp_service
import sandbox as sandbox_mod
from test_install import IMAGES, device
from transfer_peers import http_peer_service

REFUSED = "Update is running, please wait."
RATE = "/tmp/update_rate.log"
# The tool as shipped but with a watch that gives up after 3 polls (about 4 s) without a rise.
SHORT_WATCH_BIN = BUILD / "tests" / "drivers" / "update_short_watch"

# A package's updater that announces itself, then hangs without publishing any progress; it
# notes the signal that ends it.
HANGING_UPDATER = b"""#!/bin/sh
trap 'echo TERM >/tmp/updater_ended; exit 143' TERM
echo $$ >/tmp/updater_started
sleep 60
"""


def sh(sandbox, script, **kw):
    return sandbox.run(["/bin/sh", "-c", script], **kw)


@pytest.mark.skipif(sandbox_mod.sanitized_build(),
                    reason="200 runs pass the sanitized sandbox's process ids (below "
                           f"{sandbox_mod.SANITIZER_PIDS} only); the static build runs it")
def test_of_runs_started_together_exactly_one_proceeds(sandbox):
    device(sandbox)
    sandbox.put("/pkg/Program.bin", pkgbuild.build(IMAGES))
    # Quiet stand-ins keep 200 runs quick; the NAND writer still leaves its range in the
    # partition, which the tool reads back. pidof finds nobody (the lock alone must keep the
    # second run of a pair out) and takes 50 ms, so the run that goes on holds the lock long
    # enough for its partner to arrive even on a loaded machine.
    for tool in ["/bin/killall", "/busybox.standin"]:
        sandbox.put(tool, "#!/bin/sh\n", 0o755)
    sandbox.put("/usr/sbin/nandwrite",
                "#!/bin/sh\n. /standin/lib.sh\nstandin_nand_write \"$@\"\n", 0o755)
    sandbox.put("/bin/pidof", "#!/bin/sh\nsleep 0.05\nexit 1\n", 0o755)
    # Both runs of a pair are ready and spin on the same start signal, so they start within
    # microseconds; the pairs cycle through check-only and installing runs in both orders.
    res = sh(sandbox, r"""
        set -- "program -check" "program -w"
        i=0
        while [ $i -lt 100 ]; do
            [ $((i % 2)) = 0 ] && a=$1 || a=$2
            [ $((i / 2 % 2)) = 0 ] && b=$1 || b=$2
            # the flash applets, linked as the applet host by each installing run
            cp -a /busybox.standin /tmp/update
            rm -f /tmp/go /tmp/ready.*
            for r in a b; do
                eval "words=\$$r"
                ( : >/tmp/ready.$r
                  while [ ! -e /tmp/go ]; do :; done
                  update -local /pkg $words >/tmp/out.$i.$r 2>&1; echo $? >/tmp/rc.$i.$r ) &
            done
            while [ ! -e /tmp/ready.a ] || [ ! -e /tmp/ready.b ]; do :; done
            : >/tmp/go
            wait
            i=$((i + 1))
        done
    """, timeout=240)
    assert res.rc == 0
    for i in range(100):
        runs = sorted((int(res.file(f"/tmp/rc.{i}.{r}")), res.file(f"/tmp/out.{i}.{r}").decode())
                      for r in "ab")
        (rc_on, out_on), (rc_off, out_off) = runs
        assert (rc_on, rc_off, out_off) == (0, 255, REFUSED), (i, runs)
        assert REFUSED not in out_on
    assert res.sigterms == []  # neither a refused run nor a check or "-w" run rebooted
    assert res.ram_copies() == []


def test_a_run_beside_the_orphaned_updater_of_a_killed_run_is_refused(sandbox, tmp_path):
    device(sandbox)
    (tmp_path / "Program.bin").write_bytes(
        pkgbuild.build({**IMAGES, UPDATER: HANGING_UPDATER}))
    res = sh(sandbox, """
        update -tftp 127.0.0.1 all >/tmp/out.first 2>&1 &
        first=$!
        while [ ! -e /tmp/updater_started ]; do sleep 0.05; done
        kill -KILL $first
        update -tftp 127.0.0.1 all -check >/tmp/out.second 2>&1
        echo $? >/tmp/rc.second
        kill -0 $(cat /tmp/updater_started) && echo alive >/tmp/orphan
    """, services=[tftp_service(tmp_path)], daemons=True, timeout=60)
    assert res.file("/tmp/orphan") == b"alive\n"
    assert (res.file("/tmp/rc.second"), res.file("/tmp/out.second")) == (b"255\n", REFUSED.encode())
    assert res.sigterms == []


def test_a_killed_download_is_not_taken_by_the_next_run(sandbox, tmp_path):
    device(sandbox)
    (tmp_path / "Program.bin").write_bytes(pkgbuild.build(IMAGES))
    url = "http://127.0.0.1:8081/Program.bin"
    res = sh(sandbox, f"""
        update -nimbus '{url}?stall_after=6000&stall_secs=60' program -check >/dev/null 2>&1 &
        first=$!
        while [ ! -s /tmp/Program.bin.part ]; do sleep 0.05; done
        ls /tmp >/tmp/during
        kill -KILL $first
        wait
        update -nimbus {url} program -check >/tmp/out.second 2>&1
        echo $? >/tmp/rc.second
    """, services=[http_peer_service(tmp_path, tmp_path / "http.log")], timeout=60)
    # the cut download never carried the package's name
    assert "Program.bin" not in res.file("/tmp/during").decode().split()
    assert res.file("/tmp/rc.second") == b"0\n", res.file("/tmp/out.second")
    assert res.file("/tmp/Program.bin") == (tmp_path / "Program.bin").read_bytes()
    assert not res.exists("/tmp/Program.bin.part")


def test_ftp_into_a_full_tmp_removes_the_partial_package_and_says_failed(sandbox, tmp_path):
    device(sandbox)
    (tmp_path / "Program.bin").write_bytes(
        pkgbuild.build({**IMAGES, pkgbuild.PROGRAM: os.urandom(3 * 1024 * 1024)}))
    # room for the tool's copy in RAM, not for the package
    size_kib = os.path.getsize(UPDATE_BIN) // 1024 + 1024
    res = sh(sandbox, f"""
        /bin/busybox.real mount -t tmpfs -o size={size_kib}k tmpfs /tmp
        exec update -ftp 127.0.0.1 all
    """, services=[ftp_service(tmp_path, port=21)], pid1_reboots=True, timeout=60)
    # a fetch that failed changed nothing: no reboot
    assert not res.rebooted and res.sigterms == []
    assert "load bin file failed! please try again!" in res.stdout
    assert res.stdout.endswith("Update refused: no-space. Nothing was changed.\n")
    assert res.file(RATE) == b"101"
    assert res.file("/tmp/update_result.log") == b"-1 no-space\n"
    assert not res.exists("/tmp/Program.bin")


@pytest.mark.parametrize("check", [False, True], ids=["update", "check"])
def test_a_failed_move_into_ram_says_why_and_never_reboots(sandbox, check):
    device(sandbox)
    sandbox.put("/pkg/Program.bin", pkgbuild.build(IMAGES))
    res = sh(sandbox, f"""
        /bin/busybox.real mount -t tmpfs -o size=1024k tmpfs /tmp
        echo '0 ok' >/tmp/update_result.log
        exec update -local /pkg program {'-check' if check else ''}
    """, pid1_reboots=True, timeout=40)
    assert re.search(r"failed to copy /bin/update to /tmp/update-run\.\w{6}/memupdate: No space left on device",
                     res.stdout), res.stdout
    assert res.ram_copies() == []  # the cut copy is gone
    assert res.file(RATE) == b"101"
    # an earlier run's result is not left to stand for this one's
    assert res.file("/tmp/update_result.log") == b"-1 failed\n"
    # nothing was changed yet: neither an update nor a check reboots
    assert not res.rebooted and res.rc == 255
    assert res.stdout.endswith("" if check else "Update refused: failed. Nothing was changed.\n")


def test_a_stalled_watch_marks_the_download_failed(sandbox, tmp_path):
    device(sandbox)
    sandbox.put("/bin/update", SHORT_WATCH_BIN.read_bytes(), 0o755)
    (tmp_path / "Program.bin").write_bytes(pkgbuild.build(IMAGES))
    url = "http://127.0.0.1:8081/Program.bin?stall_after=6000&stall_secs=25"
    res = sandbox.run(["update", "-nimbus", url, "program"], pid1_reboots=True, timeout=40,
                      services=[http_peer_service(tmp_path, tmp_path / "http.log")])
    # the download stalled before anything was changed: no reboot
    assert not res.rebooted and res.sigterms == []
    # (the worker, ended with the download, may still add its own lines after it)
    assert "Update refused: stalled. Nothing was changed.\n" in res.stdout
    assert res.file(RATE) == b"101"
    assert res.file("/tmp/update_result.log") == b"-5 stalled\n"
    assert res.file("/tmp/download_stat.log").startswith(b"Stat:4,")
    assert not res.exists("/tmp/Program.bin")


def test_a_download_still_receiving_after_a_resume_is_not_ended(sandbox, tmp_path):
    # 16 MiB cut at its half, then the continued request fed 16 KiB/s for 12 s: the published
    # percentage moves one point in 20 s there, far past this build's 3 polls, but bytes come
    device(sandbox)
    sandbox.put("/proc/mtd", "dev:    size   erasesize  name\n" + "".join(
        f'mtd{i}: 02000000 00020000 "p{i}"\n' for i in range(8)))
    sandbox.put("/bin/update", SHORT_WATCH_BIN.read_bytes(), 0o755)
    size = 16 * 1024 * 1024
    (tmp_path / "Program.bin").write_bytes(
        pkgbuild.build({pkgbuild.PROGRAM: os.urandom(size - 2 * 4096)}))
    url = f"http://127.0.0.1:8081/Program.bin?cut_first={size // 2}&slow_secs=12&slow_rate=16384"
    res = sandbox.run(["update", "-nimbus", url, "all", "-check"], timeout=90,
                      services=[http_peer_service(tmp_path, tmp_path / "http.log")])
    assert res.rc == 0, res.stdout
    assert res.file("/tmp/update_result.log") == b"0 verified\n"
    assert res.duration > 12
    assert res.file("/tmp/download_stat.log") == b"Stat:0,DownladRate:100"


def test_a_hanging_package_updater_is_ended_and_the_update_fails(sandbox, tmp_path):
    device(sandbox)
    sandbox.put("/bin/update", SHORT_WATCH_BIN.read_bytes(), 0o755)
    (tmp_path / "Program.bin").write_bytes(
        pkgbuild.build({**IMAGES, UPDATER: HANGING_UPDATER}))
    res = sandbox.run(["update", "-tftp", "127.0.0.1", "all"], daemons=True, timeout=40,
                      services=[tftp_service(tmp_path)])
    assert res.rc == 256 - 5
    assert "package updater made no progress, ending it\n" in res.stdout
    assert "Update failed. System reboot soon..." in res.stdout
    assert res.file("/tmp/updater_ended") == b"TERM\n"
    assert res.file(RATE) == b"101"
    # the watch's limit (3 polls) after the updater started, then the reboot's first pause
    assert len(res.sigterms) == 3 and res.sigterms[0] < 4 + 5 + 6 + 2
