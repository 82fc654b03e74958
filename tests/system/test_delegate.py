"""Requests with words this updater does not know go to the updater the package carries."""

import struct

import pytest

import pkgbuild
from pkgbuild import UPDATER
from sandbox import tftp_service
from test_install import IMAGES, UPDATER_SCRIPT, device, serve


def package(**kw):
    return pkgbuild.build({**IMAGES, UPDATER: UPDATER_SCRIPT}, **kw)


def test_tftp_request_with_a_new_word(sandbox, tmp_path):
    device(sandbox)
    res = sandbox.run(["update", "-tftp", "127.0.0.1", "program", "-newopt"],
                      services=serve(tmp_path, package()))
    assert res.rc == 0
    assert res.calls("pkg_updater") == [
        ["/tmp/busybox", "update", "-local", "/tmp/", "program", "-newopt", "-loop"]]
    assert ("Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local /tmp/ program"
            " -newopt  -loop)\n") in res.stdout
    # before the move into RAM and the log: nothing copied, no log record, no reboot (the
    # fetch tool alone appends its error output to the log file)
    assert res.ram_copies() == [] and not res.log
    assert res.sigterms == []
    assert res.file("/tmp/Program.bin") == package()


@pytest.mark.parametrize("words,handed", [
    (["-newopt"], ["-newopt"]),
    (["-w", "-f", "-newopt"], ["-f", "-w", "-newopt"]),
    # the whole request goes on: a check stays a check, and every kind asked for is named
    (["program", "-check", "-newopt"], ["program", "-c", "-newopt"]),
    (["program", "uboot", "-w", "-newopt"], ["program", "uboot", "-w", "-newopt"]),
    (["config", "all", "slaveuboot", "-c", "-f", "-newopt"],
     ["all", "config", "-c", "-f", "-newopt"]),
    # an unknown word is handed on as the text it was, never run by the shell
    (["$(reboot)", "a'b", "x;y"], ["$(reboot)", "a'b", "x;y"]),
])
def test_local_package_is_used_where_it_lies(sandbox, words, handed):
    device(sandbox)
    sandbox.put("/mnt/usb/Program.bin", package())
    res = sandbox.run(["update", "-local", "/mnt/usb", *words])
    assert res.rc == 0, res.stdout
    assert res.calls("pkg_updater") == [
        ["/tmp/busybox", "update", "-local", "/mnt/usb/", *handed, "-loop"]]
    assert res.calls("reboot") == [] and res.sigterms == []
    assert not res.exists("/tmp/Program.bin")


def test_unrecognised_words_beyond_their_buffer_are_refused(sandbox):
    # Four words fill 400 of the 511 characters and the fifth does not fit: the four alone
    # would make a command line that fits, but a request without the fifth word.
    device(sandbox)
    sandbox.put("/mnt/usb/Program.bin", package())
    words = [c * 99 for c in "abcd"] + ["e" * 120]
    res = sandbox.run(["update", "-local", "/mnt/usb", *words])
    assert res.rc == 255
    assert "unrecognised words longer than 511 characters, not handed on\n" in res.stdout
    assert res.calls("pkg_updater") == []
    assert not res.exists("/tmp/busybox")
    # a refusal before anything is fetched still ends the run's progress as failed
    assert res.file("/tmp/update_rate.log") == b"101"
    assert res.file("/tmp/update_result.log") == b"-1 failed\n"


def test_single_image_request_is_not_handed_on_as_a_package_install(sandbox, tmp_path):
    # The package's updater is handed a package to install: a bare image's write cannot be
    # asked of it, so the request is refused before anything is fetched.
    device(sandbox)
    res = sandbox.run(["update", "-d", "-tftp", "127.0.0.1", "uImage", "-newopt"],
                      services=serve(tmp_path, package()))
    assert res.rc == 255
    assert "single-image request (-d), not handed on\n" in res.stdout
    assert res.calls("pkg_updater") == [] and res.sigterms == []
    assert not res.exists("/tmp/Program.bin")
    assert res.file("/tmp/update_rate.log") == b"101"
    assert res.file("/tmp/update_result.log") == b"-1 failed\n"


def test_updaters_status_is_the_exit_status(sandbox):
    device(sandbox)
    sandbox.put("/mnt/usb/Program.bin", package())
    sandbox.standin_exit("pkg_updater", 6)
    res = sandbox.run(["update", "-local", "/mnt/usb", "-newopt"])
    assert res.rc == 6
    assert "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local /mnt/usb/ " \
           "-newopt  -loop) failed\n" in res.stdout


def test_eleven_tftp_words_end_in_the_usage_text(sandbox):
    device(sandbox)
    res = sandbox.run(["update", "-tftp", "127.0.0.1", "program", "-u", "u", "-p", "p",
                       "-force", "-wait", "x"])
    assert res.rc == 255
    assert "\nUsage: update PROTOCOL" in res.stdout
    assert res.all_calls() == []


@pytest.mark.parametrize("name,pkg,message,code", [
    ("no updater in the package", pkgbuild.build(IMAGES), "RelocateUpdate failed.", 255),
    ("bad CRC", package(crc=99), "update check crc failed.", 252),
])
def test_package_that_cannot_be_handed_to(sandbox, name, pkg, message, code):
    device(sandbox)
    sandbox.put("/mnt/usb/Program.bin", pkg)
    res = sandbox.run(["update", "-local", "/mnt/usb", "-newopt"])
    assert res.rc == code
    assert message in res.stdout
    assert res.calls("pkg_updater") == []
    assert not res.exists("/tmp/busybox")
    assert res.file("/tmp/update_rate.log") == b"101"


def test_fetch_failure(sandbox, tmp_path):
    device(sandbox)
    res = sandbox.run(["update", "-tftp", "127.0.0.1", "program", "-newopt"],
                      services=[tftp_service(tmp_path)])
    assert res.rc == 255
    assert "load bin file failed! please try again!" in res.stdout
    assert "Get File failed." in res.stdout
    assert res.file("/tmp/update_rate.log") == b"101"


def with_updater_entry(length_delta=0, offset=None):
    """The package with its updater entry rewritten: longer by `length_delta`, or at `offset`."""
    pkg = bytearray(package())
    at = 2052 + 144 * UPDATER + 128
    length, start = struct.unpack_from("<II", pkg, at)
    struct.pack_into("<II", pkg, at, length + length_delta, start if offset is None else offset)
    return bytes(pkg)


@pytest.mark.parametrize("words", [["-newopt"], ["all", "-w"]], ids=["delegation", "handover"])
@pytest.mark.parametrize("pkg", [with_updater_entry(length_delta=100), with_updater_entry(offset=0)],
                         ids=["beyond the end", "in the header"])
def test_updater_outside_the_checked_payload_is_never_run(sandbox, words, pkg):
    # The table lies in the header, which the CRC does not cover: a matching CRC says nothing
    # about bytes the updater entry points to outside the payload.
    device(sandbox)
    sandbox.put("/mnt/usb/Program.bin", pkg)
    res = sandbox.run(["update", "-local", "/mnt/usb", *words], daemons=True)
    assert res.rc != 0
    if words == ["-newopt"]:
        assert "lies outside the payload of /mnt/usb/Program.bin, not unpacked." in res.stdout
    else:
        # An install proves every range before anything runs, daemons included.
        assert "lies outside the checked payload" in res.stdout
        assert "update plan refused, nothing changed." in res.stdout
        assert res.calls("killall") == []
    assert res.calls("pkg_updater") == []
    assert not res.exists("/tmp/busybox")
