"""What an update run tells the operator and the device's other processes when it fails or
when a check passes: one line naming the cause beside the documented texts (which stay as
they are), and the result file "/tmp/update_result.log" ("CODE REASON\\n")."""

import os

import pytest

import pkgbuild
from pkgbuild import UPDATER
from sandbox import UPDATE_BIN, Service, ftp_service, tftp_service
from test_install import IMAGES, UPDATER_SCRIPT, device, direct_device

RESULT = "/tmp/update_result.log"
DETAILS = ", details in /var/log/update.log\n"
FETCH_FAILED = "loading Program.bin....load bin file failed! please try again!\n"
FETCH_END = "Get remote bin file failed.compare version failed.err:-1!\nload or update failed!err:-1\n"


def silent_tftp():
    """A TFTP port that takes every request and never answers."""
    code = ("import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.bind(('127.0.0.1', 69))\nwhile True: s.recv(65536)\n")
    return Service(["/usr/bin/python3", "-c", code], 69, proto="udp")


def full_tmp(words):
    """The request run on a /tmp with room for the tool's copy in RAM and little more."""
    size = UPDATE_BIN.stat().st_size + 1024 * 1024
    return ["sh", "-c", f"busybox.real mount -o remount,size={size} /tmp && exec update "
            + " ".join(words)]


# name, command line, peer, cause line
FETCHES = [
    ("missing file", ["update", "-tftp", "127.0.0.1", "all", "-check"], "tftp",
     "Fetch failed: file not found on the server (tftp: server error: (1) File not found)",
     "not-found"),
    ("silent server", ["update", "-tftp", "127.0.0.1", "all", "-check"], "silent",
     "Fetch failed: no answer from the server (tftp: timeout)", "no-answer"),
    ("wrong password", ["update", "-ftp", "127.0.0.1", "all", "-p", "Wr0ng", "-check"], "ftp",
     "Fetch failed: login refused by the server (ftpget: unexpected server response to PASS: "
     "530 Authentication failed.)", "login-refused"),
    ("full /tmp", full_tmp(["-tftp", "127.0.0.1", "all", "-check"]), "tftp-package",
     "Fetch failed: no space left in /tmp (tftp: write error)", "no-space"),
]


@pytest.mark.parametrize("name,argv,peer,cause,reason", FETCHES, ids=[f[0] for f in FETCHES])
def test_failed_fetch_names_its_cause(sandbox, tmp_path, name, argv, peer, cause, reason):
    device(sandbox)
    if peer == "tftp-package":
        (tmp_path / "Program.bin").write_bytes(os.urandom(3 * 1024 * 1024))
    services = {"tftp": [tftp_service(tmp_path)], "tftp-package": [tftp_service(tmp_path)],
                "silent": [silent_tftp()],
                "ftp": [ftp_service(tmp_path, port=21, user="admin", password="right")]}[peer]
    res = sandbox.run(argv, services=services, timeout=120)
    assert res.rc == 255
    # the documented lines byte for byte, the cause on a line of its own between them
    assert FETCH_FAILED + cause + DETAILS + FETCH_END in res.stdout, res.stdout
    assert res.file(RESULT) == f"-1 {reason}\n".encode()
    assert "Wr0ng" not in res.stdout + res.log
    # in the log the cause is one record of its own
    assert cause + DETAILS in res.messages()


def local_package(sandbox, **kw):
    sandbox.put("/mnt/Program.bin", pkgbuild.build(IMAGES, **kw))


# package, device version, documented lines, added line, exit status, result
DECISIONS = [
    ("wrong board", dict(boards=("N8000", "X" * 25, "")), "BNV21P01",
     "Board type is not compatible.",
     "This board is 'N9000'; the package is for 'N8000', 'XXXXXXXXXXXXXXXXXXX', ''\n",
     "check update valid failed.", 253, "-3 board"),
    ("not newer", dict(pub="BNV21P01"), "BNV21P01",
     "Local version bigger than or equal as update version, not need update!",
     "The package's version 'BNV21P01' (type NV000, value 421010000) is not newer than the "
     "installed 'BNV21P01' (type NV000, value 421010000)\n",
     "check update valid failed.", 254, "-2 not-newer"),
    ("version not parsed", dict(pub="garbage"), "BNV21P01",
     "Invalid img version garbageLocal version bigger than or equal as update version, not "
     "need update!",
     "The package's version 'garbage' (not a version) is not newer than the installed "
     "'BNV21P01' (type NV000, value 421010000)\n",
     "check update valid failed.", 254, "-2 not-newer"),
    ("bad CRC", dict(crc=1), "BNV21P01", "", "", "update check crc failed.", 252, "-4 crc"),
]


@pytest.mark.parametrize("name,kw,version,documented,added,after,rc,result", DECISIONS,
                         ids=[d[0] for d in DECISIONS])
def test_refusal_names_what_was_compared(sandbox, name, kw, version, documented, added, after,
                                         rc, result):
    device(sandbox, version=version)
    local_package(sandbox, **kw)
    res = sandbox.run(["update", "-local", "/mnt", "all", "-check"])
    assert res.rc == rc, res.stdout
    assert documented + ("\n" + added if added else "") + after in res.stdout, res.stdout
    assert f"load or update failed!err:{rc - 256}\n" in res.stdout
    assert res.file(RESULT) == (result + "\n").encode()
    if added:
        assert added in res.messages()


@pytest.mark.parametrize("words", [["all", "-check"], ["program", "-check", "-loop"]])
def test_check_only_success_ends_with_a_verdict_and_no_install_summary(sandbox, words):
    device(sandbox)
    local_package(sandbox)
    res = sandbox.run(["update", "-local", "/mnt", *words])
    assert res.rc == 0, res.stdout
    crc = int(pkgbuild.build(IMAGES)[:256].split(b"$")[3].rstrip(b"\0"))
    verdict = (f"Check passed: board 'N9000' is listed; package version 'BNV21P02' (inner "
               f"'INNER_NEW') is newer than installed 'BNV21P01' (inner 'INNER_OLD'); payload "
               f"CRC {crc} matches. Nothing was written.\n")
    assert res.stdout.endswith(verdict), res.stdout
    assert "success!" not in res.stdout
    assert res.calls("nandwrite") == [] and res.sigterms == []
    assert res.file(RESULT) == b"0 verified\n"


@pytest.mark.parametrize("words", [["all"], ["all", "-newopt"]], ids=["update", "delegation"])
def test_bad_server_address_is_its_own_reason(sandbox, words):
    device(sandbox)
    res = sandbox.run(["update", "-tftp", "1.2.3", *words])
    assert res.rc == 255, res.stdout
    assert res.file(RESULT) == b"-1 bad-address\n"
    assert res.sigterms == []


def test_unknown_word_without_an_updater_names_the_word(sandbox):
    device(sandbox)
    local_package(sandbox)
    res = sandbox.run(["update", "-local", "/mnt", "all", "-wiat"])
    assert res.rc == 255
    assert res.stdout.endswith(
        "RelocateUpdate failed.\n"
        "Not understood: -wiat (the package carries no updater that could take it)\n")
    assert res.file(RESULT) == b"-1 unknown-word\n"
    assert res.sigterms == []


def test_an_updater_in_the_package_takes_the_unknown_word_without_a_note(sandbox):
    device(sandbox)
    sandbox.put("/mnt/Program.bin", pkgbuild.build({**IMAGES, UPDATER: UPDATER_SCRIPT}))
    res = sandbox.run(["update", "-local", "/mnt", "all", "-wiat"])
    assert res.rc == 0
    assert "Not understood" not in res.stdout
    assert res.file(RESULT) == b"0 ok\n"


def test_result_file_of_an_install_replaces_an_earlier_one(sandbox):
    direct_device(sandbox)
    local_package(sandbox)
    sandbox.put(RESULT, "-3 board\n")
    res = sandbox.run(["update", "-local", "/mnt", "program", "-loop", "-w"], daemons=True)
    assert res.rc == 0, res.stdout
    assert "update program success!\n" in res.stdout
    assert res.file(RESULT) == b"0 ok\n"
