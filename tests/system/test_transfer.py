"""Package acquisition in the device sandbox: TFTP and FTP through busybox's tftp and ftpget
against tftpd-hpa and pyftpdlib, the HTTP(S) download against nginx and a small Python
server, and the download status and progress files, through the transfer_driver test
program (it runs the tool's fetch and publisher functions with the device's fixed paths).
"""

import os
import re

import pytest

from sandbox import BUILD, ftp_service, tftp_service
from transfer_peers import (TRUST_STORE, ftp_peer_requests, ftp_peer_service, http_peer_requests,
                            http_peer_service, make_pki, nginx_requests, nginx_service)

DRIVER = BUILD / "tests" / "drivers" / "transfer_driver"
MiB = 1024 * 1024
HEAD = b"V2.0.2.1$20260101$N9000$" + b"\0" * (256 - 24)
TFTP, FTP, LOCAL, CLOUD = "0", "1", "3", "5"
STAT = "/tmp/download_stat.log"
RATE = "/tmp/update_rate.log"
PKG = "/tmp/Program.bin"


def package(size: int) -> bytes:
    return (HEAD + os.urandom(max(0, size - len(HEAD))))[:size]


def ops(res):
    """The driver's report lines: [{"op": "http", "result": 0, "err": 0, ...}]."""
    out = []
    for m in re.finditer(r"^@(\w+) result=(-?\d+) err=(-?\d+) rate=(-?\d+) done=(-?\d+) "
                         r"file=(.*)$", res.stdout, re.M):
        out.append({"op": m[1], "result": int(m[2]), "err": int(m[3]), "rate": int(m[4]),
                    "done": int(m[5]), "file": m[6]})
    return out


def records(res):
    """Messages of the log records, without their date, time and source prefix."""
    return re.split(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\[update\.cpp \d+\]", res.log or "")[1:]


@pytest.fixture
def box(sandbox):
    sandbox.put("/bin/transfer_driver", DRIVER.read_bytes(), mode=0o755)
    return sandbox


# ------------------------------------------------------------------------------------------
# TFTP and FTP
# ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("trans", [TFTP, "4", FTP])
def test_fetch_32mib_package_with_the_exact_command_line(box, tmp_path, trans):
    data = package(32 * MiB)
    (tmp_path / "Program.bin").write_bytes(data)
    if trans == FTP:
        peer = ftp_service(tmp_path, port=21, user="admin", password="Pa55word")
        line = ("mkdir -p /tmp;ftpget -u admin -p ****** 127.0.0.1 /tmp/Program.bin Program.bin "
                "2>>/var/log/update.log")
    else:
        peer = tftp_service(tmp_path)
        line = ("mkdir -p /tmp;tftp -g -r Program.bin -l /tmp/Program.bin 127.0.0.1 -b 8192 "
                "2>>/var/log/update.log")
    res = box.run(["transfer_driver", "version", trans, "127.0.0.1", "admin", "Pa55word",
                   "Program.bin", ""], services=[peer], timeout=120)
    assert ops(res)[0]["result"] == 0, res.stdout
    assert res.rc == 0
    assert res.file(PKG) == data
    assert f"@head={HEAD.rstrip(bytes(1)).decode()}\n" in res.stdout
    msgs = records(res)
    assert msgs[:3] == ["loading Program.bin....", "loading cmd: " + line, "done!"]
    assert "open file:/tmp/Program.bin" in msgs
    assert res.stdout.startswith("loading Program.bin....done!")
    for text in (res.log, res.stdout, res.stderr):
        assert "Pa55word" not in text
    # The HTTP status file belongs to the cloud transport only.
    assert not res.exists(STAT)


def test_fetch_retries_until_the_file_appears(box, tmp_path):
    (tmp_path / "Program.bin").write_bytes(package(20000))
    log = tmp_path / "retr.log"
    peer = ftp_peer_service(tmp_path, log, "admin", "pw", fail_first=2)
    res = box.run(["transfer_driver", "bin", FTP, "127.0.0.1", "admin", "pw", "Program.bin", ""],
                  services=[peer])
    assert ops(res)[0]["result"] == 0
    retr = ftp_peer_requests(log)
    assert [a for _, _, a in retr] == ["550", "550", "ok"]
    gaps = [b[0] - a[0] for a, b in zip(retr, retr[1:])]
    assert all(0.95 < g < 1.8 for g in gaps), gaps
    assert res.stdout.startswith("loading Program.bin....done!\n@bin result=0")
    assert records(res).count("done!") == 1


@pytest.mark.parametrize("trans", [TFTP, FTP])
def test_fetch_gives_up_after_three_attempts(box, tmp_path, trans):
    log = tmp_path / "retr.log"
    peer = (tftp_service(tmp_path) if trans == TFTP
            else ftp_peer_service(tmp_path, log, "admin", "pw"))
    res = box.run(["transfer_driver", "version", trans, "127.0.0.1", "admin", "pw",
                   "Program.bin", ""], services=[peer])
    assert ops(res)[0]["result"] == -1
    assert res.rc == 255
    # three attempts, each followed by a one-second pause
    assert res.duration >= 3
    if trans == FTP:
        assert len(ftp_peer_requests(log)) == 3
    assert res.stdout.startswith("loading Program.bin....load bin file failed! please try again!"
                                 "Get remote bin file failed.\n@version result=-1")
    assert not res.exists(PKG)
    # the tool's error output went to the update log
    assert res.log.count("tftp: " if trans == TFTP else "ftpget: ") == 3


SHELL_WORDS = ["a;touch /tmp/pwned", "$(touch /tmp/pwned)", "`touch /tmp/pwned`", "x' y \"z",
               "|touch /tmp/pwned", "&& touch /tmp/pwned"]


@pytest.mark.parametrize("word", SHELL_WORDS)
def test_ftp_values_with_shell_syntax_reach_the_tools_intact(box, tmp_path, word):
    user, password, name = "u" + word, "p" + word, "P" + word.replace("/", "_") + ".bin"
    data = package(20000)
    (tmp_path / name).write_bytes(data)
    peer = ftp_peer_service(tmp_path, tmp_path / "retr.log", user, password)
    res = box.run(["transfer_driver", "version", FTP, "127.0.0.1", user, password, name, ""],
                  services=[peer])
    assert ops(res)[0]["result"] == 0, res.log
    assert res.file(PKG) == data
    assert not res.exists("/tmp/pwned")
    assert password not in res.log and password not in res.stdout
    assert " -p ****** 127.0.0.1 " in res.log


@pytest.mark.parametrize("word", SHELL_WORDS[:3])
def test_tftp_package_name_with_shell_syntax(box, tmp_path, word):
    name = "P" + word.replace("/", "_") + ".bin"
    data = package(20000)
    (tmp_path / name).write_bytes(data)
    res = box.run(["transfer_driver", "version", TFTP, "127.0.0.1", "", "", name, ""],
                  services=[tftp_service(tmp_path)])
    assert ops(res)[0]["result"] == 0, res.log
    assert res.file(PKG) == data
    assert not res.exists("/tmp/pwned")


def test_local_package_is_read_in_place(box):
    box.put("/mnt/usb/Program.bin", HEAD[:100])
    res = box.run(["transfer_driver", "version", LOCAL, "", "", "", "/mnt/usb/Program.bin", "",
                   "version", LOCAL, "", "", "", "/mnt/usb/none.bin", ""])
    first, second = ops(res)
    assert first["result"] == 0 and second["result"] == -1
    assert "Get version failed (error No such file or directory)\n" in res.stdout
    assert not res.exists(PKG)
    assert "loading" not in res.log
