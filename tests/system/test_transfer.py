"""Package acquisition in the device sandbox: TFTP and FTP through busybox's tftp and ftpget
against tftpd-hpa and pyftpdlib, the HTTP(S) download against nginx and a small Python
server, and the download status and progress files, through the transfer_driver test
program (it runs the tool's fetch and publisher functions with the device's fixed paths).
"""

import os
import re

import pytest

import pkgbuild
from sandbox import BUILD, ftp_service, tftp_service
from test_install import IMAGES, direct_device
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


def filed(message: str) -> str:
    """A message as the log file holds it: there every record ends its line, also one whose
    text (and console echo) has no line end."""
    return message if message.endswith("\n") else message + "\n"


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
    assert msgs[:3] == [filed(m) for m in ["loading Program.bin....", "loading cmd: " + line,
                                           "done!"]]
    assert filed("open file:/tmp/Program.bin") in msgs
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
    assert records(res).count(filed("done!")) == 1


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
    # the documented lines, with the cause as the tool reported it between them
    said = ("tftp: server error: (1) File not found" if trans == TFTP
            else "ftpget: unexpected server response to RETR: 550 No such file or directory.")
    assert res.stdout.startswith("loading Program.bin....load bin file failed! please try again!"
                                 f"\nFetch failed: file not found on the server ({said}), "
                                 "details in /var/log/update.log\n"
                                 "Get remote bin file failed.\n@version result=-1")
    assert not res.exists(PKG)
    # the tool's error output went to the update log
    tool = "tftp: " if trans == TFTP else "ftpget: "
    assert [line for line in res.log.splitlines() if line.startswith(tool)] == [said] * 3


SHELL_WORDS = ["a;touch /tmp/pwned", "$(touch /tmp/pwned)", "`touch /tmp/pwned`", "x' y \"z",
               "|touch /tmp/pwned", "&& touch /tmp/pwned"]


def test_refused_login_leaves_the_password_out_of_the_log(box, tmp_path):
    # ftpget's own error output is appended to the update log: a refused password must not
    # reach it through the tool either.
    (tmp_path / "Program.bin").write_bytes(package(20000))
    peer = ftp_peer_service(tmp_path, tmp_path / "retr.log", "admin", "right")
    res = box.run(["transfer_driver", "bin", FTP, "127.0.0.1", "admin", "Wr0ngSecret",
                   "Program.bin", ""], services=[peer])
    assert ops(res)[0]["result"] == -1
    assert len([line for line in res.log.splitlines() if line.startswith("ftpget: ")]) == 3
    for text in (res.log, res.stdout, res.stderr):
        assert "Wr0ngSecret" not in text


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


# ------------------------------------------------------------------------------------------
# HTTP(S) download
# ------------------------------------------------------------------------------------------

@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    return {"trusted": make_pki(d, "trusted"), "unknown": make_pki(d, "unknown")}


class Web:
    """nginx (HTTP 8080, HTTPS 8443 with a certificate of the device's trusted CA, HTTPS 8444
    with one of an unknown CA) and the Python peer (8081) over one document root."""

    def __init__(self, box, tmp_path, pki):
        self.root = tmp_path / "www"
        self.root.mkdir()
        self.peer_log = tmp_path / "peer.log"
        self.prefix = tmp_path / "nginx"
        self.rogue_prefix = tmp_path / "nginx-unknown"
        box.put(TRUST_STORE, pki["trusted"].ca_cert.read_bytes())
        self.services = [
            nginx_service(self.root, self.prefix, 8080, 8443, pki["trusted"]),
            nginx_service(self.root, self.rogue_prefix, 8090, 8444, pki["unknown"]),
            http_peer_service(self.root, self.peer_log, 8081),
        ]

    def publish(self, name, data):
        (self.root / name).write_bytes(data)
        os.chmod(self.root / name, 0o644)
        return data

    def requests(self):
        return nginx_requests(self.prefix) + nginx_requests(self.rogue_prefix), \
            http_peer_requests(self.peer_log)


@pytest.fixture
def web(box, tmp_path, pki):
    return Web(box, tmp_path, pki)


def run_http(box, web, url, *more, timeout=60):
    return box.run(["transfer_driver", "http", url, *more], services=web.services,
                   timeout=timeout)


@pytest.mark.parametrize("url", [
    "http://127.0.0.1:8080/Program.bin",
    "https://localhost:8443/Program.bin",
    "https://127.0.0.1:8443/Program.bin",
    "http://localhost:8081/elsewhere?redirect=/Program.bin",
])
def test_download_fills_the_first_half_of_the_progress(box, web, url):
    data = web.publish("Program.bin", package(8 * MiB))
    res = box.run(["transfer_driver", "version", CLOUD, "", "", "", "Program.bin", url,
                   "rate", "60", "rate", "100"], services=web.services, timeout=60)
    version, r60, r100 = ops(res)
    assert version["result"] == 0, res.stdout
    assert res.file(PKG) == data
    assert f"@head={HEAD.rstrip(bytes(1)).decode()}\n" in res.stdout
    # the last report of the download published (0 + 100) / 2; later values are blended
    assert (version["rate"], version["file"]) == (50, "50")
    assert (r60["rate"], r60["file"]) == (80, "80")
    assert (r100["rate"], r100["file"]) == (100, "100")
    assert res.file(STAT) == b"Stat:0,DownladRate:100"
    assert "Http breakpoint transmission fails" not in res.log
    assert filed("open file:/tmp/Program.bin") in records(res)


@pytest.mark.parametrize("size,result", [(10239, 2), (10240, 0)])
def test_smallest_package_that_counts_as_a_download(box, web, size, result):
    data = web.publish("Program.bin", package(size))
    res = run_http(box, web, "http://127.0.0.1:8080/Program.bin")
    assert ops(res)[0]["result"] == result
    assert res.file(PKG) == (data if result == 0 else None)


FAILURES = [
    # name, URL, result, messages
    ("error page", "http://127.0.0.1:8081/page.html?status=404", 4,
     ["Http breakpoint transmission fails. err is 0/404\n",
      "Http answer 404 refused, expected 200\n", "Download failed err is[4]\n"]),
    ("no content length", "http://127.0.0.1:8081/big.bin?no_length=1", 2,
     ["File too small, maybe no file on website."]),
    ("unresolvable host", "http://no-such-host.invalid/Program.bin", 4,
     ["Http breakpoint transmission fails. err is 6/0\n", "Download failed err is[4]\n",
      "Fail to call curl_easy_perform, err:6"]),
    ("unknown certificate", "https://localhost:8444/big.bin", 4,
     ["Fail to call curl_easy_perform, err:60"]),
]


@pytest.mark.parametrize("name,url,result,messages", FAILURES, ids=[f[0] for f in FAILURES])
def test_failed_download_marks_the_update_failed(box, web, name, url, result, messages):
    web.publish("page.html", b"<html>" + b"x" * (5000 - 13) + b"</html>")
    web.publish("big.bin", package(MiB))
    res = run_http(box, web, url, "rate", "60")
    http, later = ops(res)
    assert http["result"] == result, res.stdout
    for m in messages:
        assert filed(m) in records(res) and m in res.stdout, (m, res.stdout)
    # final failures: one attempt only
    assert res.stdout.count("Http breakpoint transmission fails") <= 1
    # package and status file gone, the failure published, and every later value too
    assert not res.exists(PKG) and not res.exists(STAT)
    # the download's own failure mark leaves the code to the failure report that follows
    # (a poll in between must not see -1 instead of it); a later value still fails
    assert (http["err"], http["file"]) == (0, "101")
    assert (later["err"], later["file"]) == (-1, "101")
    if name == "unknown certificate":
        nginx, _ = web.requests()
        assert nginx == []  # the handshake failed: no request was ever made


def test_package_already_present_is_not_downloaded(box, web):
    web.publish("Program.bin", package(MiB))
    box.put(PKG, b"kept package")
    res = run_http(box, web, "http://127.0.0.1:8080/Program.bin", "rate", "60")
    http, r60 = ops(res)
    assert http["result"] == 0
    assert res.file(PKG) == b"kept package"
    assert web.requests() == ([], [])
    assert not res.exists(STAT)
    assert (r60["rate"], r60["file"]) == (60, "60")  # no blending


def stalled_download(box, web, size, stall_after, stall_secs=60, extra=""):
    data = web.publish("Program.bin", package(size))
    res = run_http(box, web, f"http://127.0.0.1:8081/Program.bin?stall_after={stall_after}"
                             f"&stall_secs={stall_secs}{extra}", timeout=150)
    _, peer = web.requests()
    return data, res, peer


@pytest.mark.slow
@pytest.mark.parametrize("size,stall_after", [(4 * MiB, 4 * MiB * 2 // 5), (MiB, MiB - 5000)],
                         ids=["at 40 percent", "5000 bytes before the end"])
def test_stalled_download_resumes_from_where_it_stopped(box, web, size, stall_after):
    data, res, peer = stalled_download(box, web, size, stall_after)
    assert ops(res)[0]["result"] == 0, res.stdout
    assert res.file(PKG) == data
    assert [(r["range"], r["status"]) for r in peer] == [(None, 200), (f"bytes={stall_after}-", 206)]
    assert peer[0]["sent"] == stall_after
    # the low-speed abort after 30 s below 1 byte/s, then the continued request's 206
    assert res.duration > 30
    msgs = records(res)
    assert "Http breakpoint transmission fails. err is 28/200\n" in msgs
    assert "Http breakpoint transmission fails. err is 0/206\n" in msgs
    assert res.file(STAT) == b"Stat:0,DownladRate:100"


@pytest.mark.slow
@pytest.mark.parametrize("stall_after,extra,requests,code", [
    (0, "", 1, 28),                             # nothing received: not continued
], ids=["before any data"])
def test_stall_that_cannot_be_continued_fails(box, web, stall_after, extra, requests, code):
    _, res, peer = stalled_download(box, web, MiB, stall_after, extra=extra)
    assert ops(res)[0]["result"] == 4
    assert len(peer) == requests
    assert filed(f"Fail to call curl_easy_perform, err:{code}") in records(res)
    # a package made of a first part and a whole second copy is never kept
    assert not res.exists(PKG) and not res.exists(STAT)


@pytest.mark.slow
@pytest.mark.parametrize("extra,status,message", [
    # an answer without a body passes libcurl's own range check
    ("&range_status=500", 500,
     "Http answer 500 to the request from byte 30000 refused, expected 206 from there\n"),
    ("&range_status=206", 206,
     "Http answer 206 to the request from byte 30000 refused, expected 206 from there\n"),
    # a proper answer with less than the rest: the file must hold what the first announced
    ("&range_length=100", 206, "Http download ended at 30100 of 64096 bytes\n"),
], ids=["empty 500", "206 without a range", "part of the rest"])
def test_continued_request_without_the_rest_fails(box, web, extra, status, message):
    _, res, peer = stalled_download(box, web, 64096, 30000, extra=extra)
    assert ops(res)[0]["result"] == 4
    assert [(r["range"], r["status"]) for r in peer] == [(None, 200), ("bytes=30000-", status)]
    assert message in records(res)
    assert "Download failed err is[4]\n" in records(res)
    assert not res.exists(PKG) and not res.exists(STAT)


# Continued requests after a transient failure: each from the file's end, conditional on the
# first answer's tag; a 200 to one starts the file again.
RESUMES = [
    # name, query, ranges asked for (None: the whole package)
    ("every answer cut", "abort_after=300000",
     [None, "bytes=300000-", "bytes=600000-", "bytes=900000-"]),
    ("503 with Retry-After", "unavailable=2&retry_after=1", [None, None, None]),
    ("server ignores the range", "cut_first=400000&ignore_range=1", [None, "bytes=400000-"]),
    ("package replaced on the server", "cut_first=400000&then=other.bin",
     [None, "bytes=400000-"]),
]


@pytest.mark.parametrize("name,query,ranges", RESUMES, ids=[r[0] for r in RESUMES])
def test_cut_download_continues_from_where_it_stopped(box, web, name, query, ranges):
    data = web.publish("Program.bin", package(MiB))
    other = web.publish("other.bin", package(MiB + 4096))
    res = run_http(box, web, f"http://127.0.0.1:8081/Program.bin?{query}")
    assert ops(res)[0]["result"] == 0, res.stdout
    _, peer = web.requests()
    assert [r["range"] for r in peer] == ranges
    # every continued request is conditional on the package its file holds
    tags = {r["if_range"] for r in peer if r["range"]}
    assert None not in tags and len(tags) <= 1
    assert all(r["agent"].startswith("update/v2.01 (board ") for r in peer)
    replaced = "then=" in query
    assert res.file(PKG) == (other if replaced else data)
    assert ("the whole package again" in res.log) == ("range" in name or replaced)
    assert res.file(STAT) == b"Stat:0,DownladRate:100"


@pytest.mark.slow
def test_refused_connection_is_tried_again_with_growing_pauses(box, web):
    res = box.run(["update", "-nimbus", "http://127.0.0.1:8099/Program.bin", "all", "-check"],
                  services=web.services, timeout=150)
    assert res.rc == 4, res.stdout
    # ten requests in a row that brought nothing, each pause at least half of its doubling
    # step (0.5 s doubling up to 10 s)
    assert records(res).count("Http breakpoint transmission fails. err is 7/0\n") == 10
    assert res.duration > sum(min(500 * 2 ** i, 10000) / 2000 for i in range(9))
    assert ("\nFetch failed: no answer from the server (curl: Couldn't connect to server), "
            "details in /var/log/update.log\n") in res.stdout
    assert res.file("/tmp/update_result.log") == b"4 no-answer\n"


def test_fetch_line_that_does_not_fit_is_not_run(box):
    res = box.run(["transfer_driver", "version", FTP, "127.0.0.1", "admin", "Pa55word",
                   "P" * 480 + ".bin", ""])
    assert ops(res)[0]["result"] == -1
    assert res.stdout.startswith("command line too long")
    assert "Get remote bin file failed.Get remote bin file failed." in res.stdout
    assert "loading" not in res.stdout and "loading" not in res.log
    assert "Pa55word" not in res.stdout + res.log


# ------------------------------------------------------------------------------------------
# Through the update command itself
# ------------------------------------------------------------------------------------------

E2E = [
    # words, expected exit statuses, messages in order
    (["-nimbus", "http://127.0.0.1:8081/page.html?status=404"], (4,),
     ["Http answer 404 refused, expected 200\n", "download version failed.",
      "Get remote bin file failed.", "Get remote bin file failed.", "compare version failed."]),
    (["-tftp", "127.0.0.1"], (255,),
     ["loading Program.bin....", "load bin file failed! please try again!",
      "Get remote bin file failed.", "compare version failed.", "err:-1!\n"]),
]


@pytest.mark.parametrize("url,cause,token", [
    ("http://127.0.0.1:8081/page.html?status=404", "file not found on the server (HTTP 404)",
     "not-found"),
    ("http://127.0.0.1:8081/Program.bin?cut_first=30000&range_status=500",
     "the server's answer was not the rest of the package (HTTP 500)", "bad-answer"),
], ids=["missing", "malformed rest"])
def test_failed_cloud_download_names_its_cause(box, web, url, cause, token):
    web.publish("page.html", b"<html>" + b"x" * (5000 - 13) + b"</html>")
    web.publish("Program.bin", package(MiB))
    res = box.run(["update", "-nimbus", url, "all", "-check"], services=web.services,
                  timeout=60)
    assert res.rc == 4, res.stdout
    assert f"\nFetch failed: {cause}, details in /var/log/update.log\n" in res.stdout
    assert res.file("/tmp/update_result.log") == f"4 {token}\n".encode()


@pytest.mark.slow
def test_cut_download_is_never_installed(box, web):
    # The reproduced case: stalled after 30000 bytes, the continued request answered with an
    # empty 500, and a forced direct install asked for.
    direct_device(box)
    web.publish("Program.bin", pkgbuild.build({**IMAGES, pkgbuild.KERNEL: os.urandom(50000)}))
    res = box.run(["update", "-nimbus", "http://127.0.0.1:8081/Program.bin?stall_after=30000"
                   "&stall_secs=60&range_status=500", "all", "-loop", "-f", "-w"],
                  services=web.services, daemons=True, timeout=150)
    assert res.rc in (4, 255), res.stdout
    assert "Http answer 500 to the request from byte 30000 refused" in res.stdout
    assert res.calls("nandwrite") == [] and res.calls("tmp_busybox") == []
    assert not res.exists(PKG)


@pytest.mark.parametrize("words,statuses,messages", E2E, ids=["http", "tftp"])
def test_failed_fetch_ends_the_update_with_its_code(box, web, tmp_path, words, statuses,
                                                    messages):
    web.publish("page.html", b"<html>" + b"x" * (5000 - 13) + b"</html>")
    res = box.run(["update", *words, "all", "-check"],
                  services=web.services + [tftp_service(tmp_path)], timeout=60)
    # The download's own failure mark leaves the code to the worker: no poll sees -1 first.
    assert res.rc in statuses, res.stdout
    msgs = records(res)
    expected = [filed(m) for m in messages]
    found = [m for m in msgs if m in expected]
    assert found[:len(messages)] == expected, msgs
    assert not res.exists(PKG)
    assert res.sigterms == []  # a check-only request never reboots
