"""The command front end on the device: reports, instance guard, log records, reboot."""

import re
import time

import pytest

import pkgbuild
from sandbox import build_setting
from test_install import IMAGES, direct_device

VERSION = build_setting("UPDATE_PROGRAM_VERSION", "v2.01")
DEFAULT_PASSWORD = build_setting("UPDATE_FTP_PASSWORD", "tulsk")

USAGE = f"""Update {VERSION}
update software of device.

Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]

Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]

PROTOCOL:
        -tftp           load remote file with tftp protocol
        -ftp            load remote file with  ftp protocol
        -local          load file from local path
        -nimbus        load file from cloud
FILE:
        all             update uImage, program and webctrl of device
        uImage          update uImage  of device
        program         update program of device
        config          update config of device
        u-boot          update u-boot  of device
        activex         update activex and logo of device
OPTION:
        -username ftp username to be used
        -password ftp password to be used
        -reboot   reboot  device after update
        -wait     not reboot device after update
        -force    force update and ignore version
        -path     path of files in tftp or ftp server
        -help     print help
"""

def device(sandbox, version=True):
    if version:
        sandbox.put("/.version", "PUB:V5.2.0.1\nINN:V5.2.0.1.240302\nBUILD:2024-03-02 09:05:07\n")
    sandbox.put("/proc/board_type", "N9000\n")
    sandbox.put("/proc/uboot_rev", "2016.11-r7\n")


needs_board_key_0 = pytest.mark.skipif(build_setting("UPDATE_BOARD_KEY", "0") != "0",
                                       reason="usage text of a board without slave images")


@needs_board_key_0
@pytest.mark.parametrize("argv, rc", [
    (["update"], 255),
    (["update", "-h"], 0),
    (["update", "-help"], 0),
    (["update", "update", "-h"], 0),
    (["update", "-v", "-h"], 0),
])
def test_usage_text(sandbox, argv, rc):
    res = sandbox.run(argv)
    assert (res.rc, res.stdout, res.stderr) == (rc, USAGE, "")
    assert not res.exists("/var/log/update.log")


REPORT = ("Current version: V5.2.0.1\nInerversion: V5.2.0.1.240302\nBoard type: N9000\n"
          "Uboot version: 2016.11-r7\nBuild date: 2024-03-02 09:05:07\n")


@pytest.mark.parametrize("argv", [["update", "-v"], ["update", "update", "-v"],
                                  ["update", "-version"], ["update", "program", "-ver"]])
def test_version_report(sandbox, argv):
    device(sandbox)
    res = sandbox.run(argv)
    assert (res.rc, res.stdout) == (0, REPORT)
    assert not res.exists("/var/log/update.log")
    assert res.calls("pidof") == []  # a report is no update: no instance check


def test_inner_version_line(sandbox):
    device(sandbox)
    res = sandbox.run(["update", "-i"])
    assert (res.rc, res.stdout) == (0, "Inerversion: V5.2.0.1.240302\n")


def test_version_report_of_a_device_without_identity(sandbox):
    res = sandbox.run(["update", "-v"])
    assert res.rc == 0
    assert res.stdout.endswith("Current version: Unknown\nInerversion: Unknown\n"
                               "Board type: Unknown\nUboot version: Unknown\nBuild date:  \n")
    assert not res.exists("/var/log/update.log")


def test_second_instance_is_refused(sandbox):
    # any process of the same name counts as a running update
    sandbox.put("/opt/hold/update", "#!/bin/sh\nsleep 30\n", 0o755)
    res = sandbox.run(["sh", "-c", "/opt/hold/update & "
                                   "while ! pidof update >/dev/null; do sleep 0.05; done; "
                                   "exec update -tftp 10.0.0.2 program"])
    assert res.rc == 255
    assert res.stdout.startswith("Update is running, please wait.")
    assert not res.exists("/var/log/update.log")


def test_single_instance_goes_on_and_logs_its_request_without_the_password(sandbox):
    device(sandbox)
    today = {time.strftime("%Y-%m-%d", time.gmtime())}
    # -check: the failed fetch ends the run without a reboot
    start = "Start update process: update -ftp 10.0.0.2 program -u bob -p ****** -check \n"
    res = sandbox.run(["update", "-ftp", "10.0.0.2", "program", "-u", "bob", "-p", "s3cr3t!x",
                       "-check"])
    today.add(time.strftime("%Y-%m-%d", time.gmtime()))
    assert "Update is running" not in res.stdout
    assert start in res.stdout
    assert re.match(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[update\.cpp \d+\]" + re.escape(start),
                    res.log)
    assert {r[0] for r in res.records} <= today
    assert re.fullmatch(r"TransType:1, UpdateType:\d+, ForceFlag:0, remote:10\.0\.0\.2, "
                        r"user:bob, password:\*{6}\n", res.records[1][4])
    for text in (res.log, res.stdout, res.stderr):
        assert "s3cr3t" not in text
    # the built-in password is as secret as a given one
    res = sandbox.run(["update", "-ftp", "10.0.0.2", "program", "-check"])
    assert "password:******\n" in res.log
    for text in (res.log, res.stdout, res.stderr):
        assert DEFAULT_PASSWORD not in text


@pytest.mark.parametrize("name", ["x;touch pwned", "$(touch pwned)", "`touch pwned`",
                                  "x' ; touch 'pwned", "x|touch pwned"])
def test_shell_metacharacters_in_program_name_run_nothing(sandbox, name):
    # a copy (not a link) so that the running program's own path carries the name too
    sandbox.install_update("/bin/" + name)
    res = sandbox.run([name, "-local", "/mnt", "program", "-check"])
    assert f"Start update process: {name} -local /mnt program -check \n" in res.stdout
    assert not res.exists("/pwned") and not res.exists("/tmp/pwned")
    assert [c[1:] for c in res.calls("pidof")] == [[name]]


@pytest.mark.parametrize("ignores", [False, True])
def test_failed_update_reboots_through_init_then_the_reset_entry(sandbox, ignores):
    # A failure after the run changed the device (daemons stopped, the erase tried): only
    # such a failure reboots; a refusal before it leaves the device running.
    direct_device(sandbox)
    sandbox.standin_exit("tmp_busybox", 1)
    sandbox.put("/mnt/Program.bin", pkgbuild.build(IMAGES))
    res = sandbox.run(["update", "-local", "/mnt", "program"], timeout=60,
                      pid1_ignores_term=ignores)
    assert "Erase flash failed." in res.stdout
    assert "Update failed. System reboot soon..." in res.stdout
    assert "Update success" not in res.stdout
    assert res.rc == 1
    if ignores:
        assert res.sigterms == []
    else:
        t = res.sigterms
        assert len(t) == 3
        assert 1.8 < t[1] - t[0] < 4 and 0.8 < t[2] - t[1] < 3
    # init did not take the device down: the reset entry is the last resort
    assert res.file("/proc/rmc/test") == b"r"


def test_failed_move_into_ram_changes_nothing_and_does_not_reboot(sandbox):
    # a program path of 64 characters or more does not fit the link buffer
    path = "/opt/" + "d" * 60 + "/update"
    sandbox.install_update(path)
    sandbox.put("/proc/rmc/test", "")
    res = sandbox.run([path, "-tftp", "10.0.0.2", "program"], timeout=40, pid1_reboots=True)
    assert "read update link failed" in res.stdout
    assert res.rc == 255
    assert res.stdout.endswith("Update refused: failed. Nothing was changed.\n")
    assert not res.rebooted and res.sigterms == []
    assert res.file("/proc/rmc/test") == b""
    assert res.file("/tmp/update_rate.log") == b"101"
    assert res.ram_copies() == []
