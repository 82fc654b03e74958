"""The update command's way from its entry to the worker: fix mode, the move into RAM, the
update log, and the server-address check that ends a request before anything is fetched."""

import re

import pytest

# The device's pidof, which also notes the executable of the update process that asked (the
# shell between them, if any, skipped) and whether it is a copy of the installed tool.
PIDOF_NOTING_CALLER = """#!/bin/sh
NAME=pidof
. /standin/lib.sh
standin_record "$0" "$@"
p=$PPID
case $(readlink /realproc/$p/exe) in *dash|*/sh) read -r _ _ _ p _ </realproc/$p/stat ;; esac
readlink /realproc/$p/exe >/tmp/exe_of_caller
cmp -s /realproc/$p/exe /bin/update && echo same >>/tmp/exe_of_caller
exit 1
"""


def test_fix_mode_does_nothing_and_succeeds(sandbox):
    res = sandbox.run(["update", "-fix", "0"])
    assert (res.rc, res.stdout, res.stderr) == (0, "", "")
    assert not res.exists("/var/log/update.log") and not res.exists("/tmp/memupdate")
    assert res.calls("pidof") == []


REFUSED = "Update refused: bad-address. Nothing was changed.\n"


@pytest.mark.parametrize("remote, messages", [
    ("10.0.0", "ip address  error(i)invalid remote address: 10.0.0\n"),
    ("10..0.1", "ip address  error(j)invalid remote address: 10..0.1\n"),
    ("nas.local", "invalid remote address: nas.local\n"),
])
def test_copy_in_ram_logs_the_request_and_stops_at_a_bad_address(sandbox, remote, messages):
    sandbox.put("/bin/pidof", PIDOF_NOTING_CALLER, 0o755)
    res = sandbox.run(["update", "-tftp", remote, "program"])
    assert res.rc == 255
    # the copy in RAM parsed the same words again and went on: one start line, one check
    start = f"Start update process: update -tftp {remote} program \n"
    # nothing was changed: no reboot, and a last line that says so
    assert res.stdout == start + messages + REFUSED
    # it ran from a copy of its own in RAM, which the run removed as it ended without a reboot
    exe, same = res.file("/tmp/exe_of_caller").decode().splitlines()
    assert re.fullmatch(r"/tmp/update-run\.\w{6}/memupdate", exe) and same == "same"
    assert res.ram_copies() == []
    assert start in res.log and messages.split("invalid")[0] in res.log
    assert [c[1:] for c in res.calls("pidof")] == [["update"]]
    assert res.calls("tftp") == [] and res.sigterms == []


def test_an_unpacked_updater_is_not_copied_again(sandbox):
    sandbox.install_update("/tmp/busybox")
    res = sandbox.run(["/tmp/busybox", "update", "-ftp", "10.0.0", "program"])
    assert res.rc == 255
    assert res.ram_copies() == []
    assert "Start update process: update -ftp 10.0.0 program \n" in res.stdout


def test_without_a_log_file_the_update_goes_on_on_the_console(sandbox):
    sandbox.remove("/var/log")
    sandbox.put("/var/log", "not a directory")
    res = sandbox.run(["update", "-tftp", "1.2.3", "all"])
    assert res.rc == 255
    assert res.stdout == ("Open log file /var/log/update.log failed\n"
                          "Start update process: update -tftp 1.2.3 all \n"
                          "ip address  error(i)invalid remote address: 1.2.3\n" + REFUSED)


def test_missing_server_address_prints_the_usage(sandbox):
    res = sandbox.run(["update", "-ftp", "", "program"])
    assert res.rc == 255
    assert "Start update process: update -ftp  program \n" in res.stdout
    assert res.stdout.endswith("        -help     print help\n" + REFUSED)
