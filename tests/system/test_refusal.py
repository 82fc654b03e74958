"""A refused update leaves the device running: nothing stopped, nothing written, no reboot,
whatever "-w" says; the documented failure lines, then a line saying that nothing was changed
in place of the reboot announcement. A run that did change something still reboots. Also the
ends of a run that every run must have: a record and a result for a refused command line, a
check without a kind word, 101 in a full "/tmp", progress that never goes backwards, a log
that stays bounded."""

import concurrent.futures
import os
import time

import pytest

import pkgbuild
from pkgbuild import CUSTOM, PROGRAM, UBOOT
from sandbox import UPDATE_BIN, Sandbox, build_setting, tftp_service
from test_install import IMAGES, NANDWRITE, device, direct_device
from test_install_plan import past_the_end
from test_signature import KEYS, SIGNED_BIN, key_id_of, minisign_sign, payload_byte
from transfer_peers import http_peer_service

RATE, RESULT, LOG, OLD_LOG = ("/tmp/update_rate.log", "/tmp/update_result.log",
                              "/var/log/update.log", "/var/log/update.log.1")
REBOOT_SOON = "Update failed. System reboot soon..."


def refused(token):
    return f"Update refused: {token}. Nothing was changed.\n"


def watch_end(message, code):
    """The worker's documented failure line and the watch's, as the console shows them."""
    return f"{message}err:{code}!\n"


# name, package (options for pkgbuild.build, "plan", "short", "uboot" or None), where it
# lies ("tftp", "local", "signed"; "no-version": on a device without its version file; "ask":
# the operator answers no), words, exit status, the documented lines that end the run, reason
REFUSALS = [
    ("not newer", dict(pub="BNV21P01"), "tftp", ["-tftp", "127.0.0.1", "all"], 254,
     watch_end("check update valid failed.", -2), "not-newer"),
    ("wrong board", dict(boards=("N1", "N2")), "tftp", ["-tftp", "127.0.0.1", "all"], 253,
     watch_end("check update valid failed.", -3), "board"),
    ("bad CRC", dict(crc=12345), "tftp", ["-tftp", "127.0.0.1", "all"], 252,
     watch_end("update check crc failed.", -4), "crc"),
    # the operator's cause line of a signed build stands between the documented lines
    ("bad signature", {}, "signed", ["-tftp", "127.0.0.1", "all"], 250,
     watch_end("package signature check failed.\nSignature refused: bad signature (key id "
               "KEY_ID), details in /var/log/update.log\n"
               "Get remote bin file failed.compare version failed.", -6), "signature"),
    ("no answer", None, None, ["-nimbus", "http://127.0.0.1:8099/Program.bin", "all"], 4,
     watch_end("Get remote bin file failed.compare version failed.", 4), "no-answer"),
    ("missing file", None, None, ["-local", "/mnt/usb", "all"], 255,
     "Get version failed (error No such file or directory)\n"
     + watch_end("compare version failed.", -1), "no-package"),
    ("plan refused", "plan", "tftp", ["-tftp", "127.0.0.1", "all"], 255,
     "update plan refused, nothing changed.\nerr:-1!\n", "plan-refused"),
    ("unsupported -d kind", None, None, ["-tftp", "127.0.0.1", "config", "-d"], 255,
     "not support this type, please check you param!load or update failed!\n",
     "unsupported-kind"),
    ("bad address", None, None, ["-tftp", "1.2.3", "all"], 255,
     "ip address  error(i)invalid remote address: 1.2.3\n", "bad-address"),
    ("no installed version", {}, "no-version", ["-tftp", "127.0.0.1", "all"], 254,
     "open version file error" + watch_end("check update valid failed.", -2), "no-version"),
    ("cut package", "short", "tftp", ["-tftp", "127.0.0.1", "all"], 255,
     "Read image file failed. BinFile:/tmp/Program.bin"
     + watch_end("update failed! please try again!", -1), "bad-package"),
    ("boot loader declined", "uboot", "ask", ["-tftp", "127.0.0.1", "uboot"], 255,
     "please confirm (y/n):no\r\n" + watch_end("user quit updating u-boot.bin!", -1),
     "declined"),
    ("unknown host", None, None, ["-nimbus", "http://nosuch.invalid/Program.bin", "all"], 4,
     "Fetch failed: the server's name is not known (curl: Couldn't resolve host name), "
     "details in /var/log/update.log\ndownload version failed."
     + watch_end("Get remote bin file failed.Get remote bin file failed.compare version "
                 "failed.", 4), "unknown-host"),
]


def package_for(options):
    if options == "plan":
        return past_the_end(pkgbuild.build(IMAGES), PROGRAM)
    if options == "short":  # the head and the compatibility list, no table
        return pkgbuild.build(IMAGES)[:300]
    if options == "uboot":
        return pkgbuild.build({**IMAGES, UBOOT: b"U" * 900})
    return pkgbuild.build(IMAGES, **options)


@pytest.mark.parametrize("name,options,where,words,code,ending,token", REFUSALS,
                         ids=[r[0] for r in REFUSALS])
def test_refusal_keeps_the_device_running(sandbox, tmp_path, name, options, where, words,
                                          code, ending, token):
    direct_device(sandbox)
    services = []
    if where == "signed":
        if not SIGNED_BIN.exists():
            pytest.skip("signed build missing")
        sandbox.put("/bin/update", SIGNED_BIN.read_bytes(), 0o755)
        pkg = tmp_path / "Program.bin"
        pkg.write_bytes(pkgbuild.build(IMAGES))
        minisign_sign(pkg, KEYS / "release.key")
        pkg.write_bytes(payload_byte(pkg.read_bytes(), b"")[0])
        services = [tftp_service(tmp_path)]
        ending = ending.replace("KEY_ID", key_id_of(KEYS / "release.key"))
    elif where in ("tftp", "no-version", "ask"):
        (tmp_path / "Program.bin").write_bytes(package_for(options))
        services = [tftp_service(tmp_path)]
    if where == "no-version":
        sandbox.remove("/.version")
    res = sandbox.run(["update", *words], services=services, daemons=True, timeout=90,
                      stdin="no\r" if where == "ask" else None)
    assert res.rc == code, res.stdout
    # the documented lines up to the last one, then the run's own last line
    assert res.stdout.endswith(ending + refused(token)), res.stdout
    assert REBOOT_SOON not in res.stdout
    assert res.log.endswith("]" + refused(token))
    assert res.sigterms == [] and res.file("/proc/rmc/test") == b""
    assert res.calls("killall") == [] and res.daemons_ended == {}
    assert res.calls("nandwrite") == [] and res.calls("tmp_busybox") == []
    assert res.file(RATE) == b"101"
    assert res.file(RESULT) == f"{code - 256 if code > 128 else code} {token}\n".encode()


def test_a_failed_write_still_reboots(sandbox, tmp_path):
    direct_device(sandbox)
    sandbox.standin_exit("nandwrite", 1)
    (tmp_path / "Program.bin").write_bytes(pkgbuild.build(IMAGES))
    res = sandbox.run(["update", "-tftp", "127.0.0.1", "program", "-w"], daemons=True,
                      services=[tftp_service(tmp_path)], timeout=120)
    # the write was tried (the fault happened) and every attempt failed
    assert len(res.calls("nandwrite")) == 10, res.stdout
    assert res.stdout.endswith("err:-1!\n" + REBOOT_SOON)
    assert "Update refused" not in res.stdout
    assert res.daemons_ended == {"daemon": "TERM", "core": "TERM"}
    assert len(res.sigterms) == 3  # "-w" or not, a changed device reboots
    assert res.file(RATE) == b"101"
    assert res.file(RESULT) == b"-1 install-failed\n"


FLEET = 20


def fleet_device(tmp_path, i):
    box = Sandbox()
    device(box)
    srv = tmp_path / f"srv{i}"
    srv.mkdir()
    (srv / "Program.bin").write_bytes(pkgbuild.build(IMAGES, pub="BNV21P01"))
    return box, srv


def test_a_fleet_offered_the_package_it_runs_stays_up(tmp_path):
    """The package every device already runs, offered over HTTP to twenty devices at once
    (each sandbox reaches its server on its own loopback)."""
    boxes = [fleet_device(tmp_path, i) for i in range(FLEET)]
    try:
        def run(item):
            box, srv = item
            return box.run(["update", "-nimbus", "http://127.0.0.1:8081/Program.bin", "all"],
                           services=[http_peer_service(srv, srv / "peer.log")], daemons=True,
                           timeout=240)
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(FLEET) as pool:
            results = list(pool.map(run, boxes))
        print(f"{FLEET} devices in {time.monotonic() - started:.1f} s")
        for res in results:
            assert res.rc == 254, res.stdout
            assert res.sigterms == [] and res.daemons_ended == {}
            assert res.calls("killall") == []
            assert res.file(RESULT) == b"-2 not-newer\n"
            assert res.stdout.endswith(refused("not-newer"))
    finally:
        for box, _ in boxes:
            box.close()


@pytest.mark.parametrize("good", [True, False])
def test_check_without_a_kind_checks_the_main_kinds(sandbox, good):
    direct_device(sandbox)
    sandbox.put("/mnt/usb/Program.bin", pkgbuild.build(IMAGES, **({} if good else {"crc": 7})))
    res = sandbox.run(["update", "-local", "/mnt/usb", "-c"], daemons=True)
    assert "Usage: update" not in res.stdout
    assert res.daemons_ended == {} and res.sigterms == []
    if good:
        assert res.rc == 0, res.stdout
        assert "Check passed: board 'N9000' is listed; package version 'BNV21P02'" in res.stdout
        assert res.file(RESULT) == b"0 verified\n"
    else:
        assert res.rc == 252
        assert res.stdout.endswith("update check crc failed.err:-4!\n"
                                   "load or update failed!err:-4\n")
        assert res.file(RESULT) == b"-4 crc\n"
    # without -check the same line is a report, as before
    res = sandbox.run(["update", "-local", "/mnt/usb"], daemons=True)
    assert res.rc == 0 and "Check passed" not in res.stdout
    assert res.all_calls() == []


@pytest.mark.parametrize("words,token,record", [
    (["-tfpt", "127.0.0.1", "all"], "not-understood", "Not understood: -tfpt 127.0.0.1\n"),
    (["--help"], "not-understood", "Not understood: --help\n"),
    (["-tftp", "127.0.0.1"], "usage", "Not understood: the number of words does not fit -tftp\n"),
], ids=["bad protocol word", "double dash", "count rule"])
def test_refused_command_line_leaves_a_record(sandbox, words, token, record):
    device(sandbox)
    usage = sandbox.run(["update", "-h"]).stdout
    res = sandbox.run(["update", *words], daemons=True)
    assert res.rc == 255
    assert res.stdout == usage  # the console text as documented
    assert res.messages() == ["Command line refused: update " + " ".join(words) + " \n", record]
    assert res.file(RESULT) == f"-1 {token}\n".encode()
    assert res.file(RATE) == b"101"
    assert res.sigterms == [] and res.all_calls() == []


def test_full_tmp_still_says_the_install_failed(sandbox):
    direct_device(sandbox)
    sandbox.put("/usr/sbin/nandwrite", NANDWRITE, 0o755)
    sandbox.put("/mnt/Program.bin", pkgbuild.build({**IMAGES, CUSTOM: os.urandom(256 * 1024)}))
    # room for the tool's copy in RAM and little more (the applet host is a link to that
    # copy): the customization archive unpacked from the package is cut
    size = UPDATE_BIN.stat().st_size + 64 * 1024
    res = sandbox.run(["sh", "-c", f"busybox.real mount -o remount,size={size} /tmp && "
                       "exec update -local /mnt all -w"], daemons=True, timeout=90)
    assert "write new file fail" in res.stdout  # the fault happened
    assert res.rc == 255
    assert res.file(RATE) == b"101"
    assert res.file(RESULT) == b"-1 install-failed\n"
    # the cut archive gave its room back
    [scratch] = [n for n in res.listdir("/tmp") if n.startswith("update-run.")]
    assert "custom.zip" not in res.listdir("/tmp/" + scratch)
    assert not res.exists("/tmp/custom.zip")


def test_progress_never_goes_backwards_across_passes(sandbox, tmp_path):
    direct_device(sandbox)
    (tmp_path / "Program.bin").write_bytes(pkgbuild.build(IMAGES))
    # two passes (kernel, then program): the first one's later rows must not be undone
    res = sandbox.run(["update", "-tftp", "127.0.0.1", "uImage", "program", "-loop", "-w"],
                      services=[tftp_service(tmp_path)], daemons=True, timeout=90)
    assert res.rc == 0, res.stdout
    seen = [int(v) for v in res.file("/tmp/rates_seen").split()]
    assert len(seen) == 2 and seen == sorted(seen), seen
    assert res.file(RATE) == b"100"


def test_log_past_its_size_starts_anew(sandbox):
    limit = int(build_setting("UPDATE_LOG_MAX_BYTES", "262144"))
    direct_device(sandbox)
    sandbox.put("/mnt/usb/Program.bin", pkgbuild.build(IMAGES))
    old = ("2026-01-01 00:00:00[update.cpp 1]an old record\n" * (limit // 40))[: limit - 200]
    sandbox.put(LOG, old)
    check = ["update", "-local", "/mnt/usb", "all", "-check"]
    # below the size at its start: the run appends and takes the log past it
    first = sandbox.run(check)
    assert first.rc == 0, first.stdout
    assert first.log.startswith(old) and len(first.log) > limit
    assert first.file(OLD_LOG) is None
    # the next run moves it aside before its first record
    second = sandbox.run(check)
    assert second.rc == 0
    assert second.file(OLD_LOG).decode() == first.log
    assert second.log.split("]", 1)[1].startswith("Start update process: update -local")
    assert len(second.log) < limit // 10
