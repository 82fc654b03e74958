"""The install plan in the device sandbox: a package whose table points outside the checked
payload, or whose CRC does not match, is refused before anything on the device changes."""

import io
import zipfile

import pytest

import pkgbuild
from pkgbuild import CUSTOM, KERNEL, PROGRAM, UBOOT
from sandbox import Service
from test_install import IMAGE_COPY, IMAGES, copy_named, direct_device, run


def custom_zip() -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("oem/bootlogo_non.gz", b"LOGO")
        z.writestr("oem/cfginfo.txt", b"CFG\n")
    return out.getvalue()


def with_custom(**kw):
    return pkgbuild.build({**IMAGES, CUSTOM: custom_zip()}, **kw)


def past_the_end(package, pos):
    length, offset, _ = pkgbuild.entries(package)[pos]
    return pkgbuild.set_entry(package, pos, length=len(package) - offset + 1)


def assert_nothing_changed(res):
    # no daemon stopped, no collector killed, no tool of the package's content run, no erase
    for tool in ["killall", "tmp_busybox", "nandwrite", "loadtools", "flash_tool",
                 "pkg_updater"]:
        assert res.calls(tool) == [], (tool, res.stdout)
    assert res.file("/tmp/update_rate.log") == b"101"
    for text in ["need to update env", "update envcrc bakenvcrc"]:
        assert text not in res.stdout


REFUSALS = [
    # name, package, words, exit status, record
    ("archive in the header", pkgbuild.set_entry(with_custom(), CUSTOM, offset=3636),
     ["program", "-loop", "-w"], 255, "customization archive"),
    ("bad entry in the second pass", past_the_end(pkgbuild.build(IMAGES), PROGRAM),
     ["uImage", "program", "-loop", "-w"], 255, "image img4.bin at"),
    ("forced, crcSum wrong", pkgbuild.build(IMAGES, crc=12345),
     ["program", "-loop", "-w", "-f"], 252, "update check crc failed."),
    ("boot loader, CRC wrong", pkgbuild.build({**IMAGES, UBOOT: b"U" * 900}, crc=12345),
     ["uboot", "-loop", "-w"], 252, "update check crc failed."),
]


@pytest.mark.parametrize("name,package,words,code,record", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refused_run_changes_nothing(sandbox, tmp_path, name, package, words, code, record):
    direct_device(sandbox)
    res = run(sandbox, tmp_path, package, *words, stdin="y\r")
    assert res.rc == code, res.stdout
    assert record in res.stdout
    if code == 255:
        assert "lies outside the checked payload" in res.stdout
        assert "update plan refused, nothing changed.\n" in res.stdout
    assert_nothing_changed(res)
    # the cause for the device's other processes
    assert res.file("/tmp/update_result.log") == {255: b"-1 plan-refused\n",
                                                  252: b"-4 crc\n"}[code]


def test_forced_package_without_crc_installs_with_a_record(sandbox, tmp_path):
    direct_device(sandbox)
    package = pkgbuild.build(IMAGES, no_crc=True)
    length, offset, _ = pkgbuild.entries(package)[PROGRAM]
    res = run(sandbox, tmp_path, package, "program", "-loop", "-w", "-f")
    assert res.rc == 0, res.stdout
    assert "has no crcSum, installed unchecked because of -f\n" in res.stdout
    assert copy_named(res.calls("nandwrite")) == [["/usr/sbin/nandwrite", "-p", "/dev/mtd5", "-g",
                                                   str(offset), "-l", str(length), "-m",
                                                   IMAGE_COPY]]
    assert res.file("/dev/mtd5") == IMAGES[PROGRAM]
    # without -f the same package is refused: no crcSum is no proof
    res = run(sandbox, tmp_path, package, "program", "-loop", "-w")
    assert res.rc == 252
    assert res.calls("nandwrite") == []


def test_single_image_with_check_is_a_usage_error(sandbox):
    direct_device(sandbox)
    res = sandbox.run(["update", "-d", "-tftp", "127.0.0.1", "uImage", "-check"], daemons=True)
    assert res.rc == 255
    assert "-d cannot be combined with -check, nothing done.\n" in res.stdout
    assert res.all_calls() == []
    assert not res.exists("/tmp/memupdate")


def test_failing_single_image_keeps_the_daemons_and_honours_wait(sandbox):
    direct_device(sandbox)
    # no server: the fetch fails before anything was stopped, and "-w" keeps the device up
    res = sandbox.run(["update", "-d", "-tftp", "127.0.0.1", "uImage", "-w"], daemons=True,
                      timeout=60)
    assert res.rc == 255
    assert "load image file failed! please try again!" in res.stdout
    assert res.calls("killall") == [] and res.calls("tmp_busybox") == []
    assert res.daemons_ended == {}
    assert res.sigterms == []


@pytest.mark.parametrize("words", [["-f"], ["-f", "-w"]])
def test_updater_bit_alone_is_a_request_without_kind(sandbox, words):
    direct_device(sandbox)
    sandbox.put("/mnt/usb/Program.bin", pkgbuild.build(IMAGES))
    res = sandbox.run(["update", "-local", "/mnt/usb", *words], daemons=True)
    assert res.rc == 0
    assert "Update success" not in res.stdout
    assert res.calls("killall") == [] and res.daemons_ended == {}
    assert res.sigterms == []


# Accepts every connection on the FTP port and never says a word.
SILENT_SERVER = ("import socket\n"
                 "s = socket.socket()\n"
                 "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                 "s.bind(('127.0.0.1', 21))\n"
                 "s.listen(8)\n"
                 "kept = []\n"
                 "while True:\n"
                 "    kept.append(s.accept())\n")


def test_single_image_from_a_silent_server_stops_nothing_while_it_waits(sandbox):
    # The fetch is bounded by the watch's limit (unit tests prove the bound with a short one);
    # here: while it waits, the device keeps running.
    direct_device(sandbox)
    silent = Service(["/usr/bin/python3", "-c", SILENT_SERVER], 21, name="silent")
    res = sandbox.run(["update", "-d", "-ftp", "127.0.0.1", "uImage"], services=[silent],
                      daemons=True, timeout=8, allow_timeout=True)
    assert res.timed_out
    assert res.calls("killall") == [] and res.daemons_ended == {}
    assert res.calls("tmp_busybox") == [] and res.calls("nandwrite") == []


def test_install_of_several_passes_reads_the_package_once_for_its_crc(sandbox, tmp_path):
    direct_device(sandbox)
    res = run(sandbox, tmp_path, pkgbuild.build({**IMAGES, UBOOT: b"U" * 900}),
              "uImage", "program", "uboot", "-loop", "-w", stdin="y\r")
    assert res.rc == 0, res.stdout
    assert len(res.calls("nandwrite")) == 3
    assert res.log.count("count file crc") == 1
