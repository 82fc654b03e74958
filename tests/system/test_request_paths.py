"""Where a request's package lies and which package a later stage uses: the package directory
handed to the package's updater, the cloud transport's downloaded file, names too long for
their fields, the package link in "/tmp", the TV configuration's word in a hand-over, and the
board without a web-client slot, whose packages carry no updater and no customization archive."""

import os
from pathlib import Path

import pytest

import pkgbuild
from sandbox import REPO
from test_delegate import package as delegable
from test_install import IMAGE_COPY, IMAGES, copy_named, device, direct_device, serve
from test_install_plan import custom_zip
from transfer_peers import http_peer_requests, http_peer_service

PKG = "/tmp/Program.bin"
LAUNCH = ["/tmp/busybox", "update", "-local"]


def updater(script_tail=b""):
    """A package updater that records its command line, then does `script_tail`."""
    return (b"#!/bin/sh\nNAME=pkg_updater\n. /standin/lib.sh\nstandin_record \"$0\" \"$@\"\n"
            + script_tail + b"standin_status\n")


# ------------------------------------------------------------------------------------------
# The package directory
# ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("words,handed", [(["-newopt"], ["-newopt"]), (["all", "-w"], ["all", "-w"])],
                         ids=["delegation", "handover"])
def test_directory_named_like_the_package_is_handed_on_whole(sandbox, words, handed):
    # Only a final "Program.bin" names the file: the directory "/tmp/Program.bin.d" is not cut
    # to "/tmp/", where another package, never checked by this run, lies.
    device(sandbox)
    sandbox.put("/tmp/Program.bin.d/Program.bin", delegable())
    sandbox.put(PKG, b"another package")
    res = sandbox.run(["update", "-local", "/tmp/Program.bin.d", *words], daemons=True)
    assert res.rc == 0, res.stdout
    assert res.calls("pkg_updater") == [[*LAUNCH, "/tmp/Program.bin.d/", *handed, "-loop"]]


# ------------------------------------------------------------------------------------------
# The cloud transport uses the package it downloaded
# ------------------------------------------------------------------------------------------

def test_cloud_package_is_the_downloaded_file_whatever_the_path(sandbox, tmp_path):
    direct_device(sandbox)
    www = tmp_path / "www"
    www.mkdir()
    served = pkgbuild.build(IMAGES)
    (www / "Program.bin").write_bytes(served)
    # a package for another board with other images, where "-P" points
    sandbox.put("/mnt/usb/Program.bin",
                pkgbuild.build({pkgbuild.KERNEL: b"X" * 4000}, boards=("N1",)))
    res = sandbox.run(["update", "-nimbus", "http://127.0.0.1:8081/Program.bin", "-P", "/mnt/usb",
                       "all", "-loop", "-f", "-w"],
                      services=[http_peer_service(www, tmp_path / "peer.log")], daemons=True,
                      timeout=90)
    assert res.rc == 0, res.stdout
    writes = copy_named(res.calls("nandwrite"))
    assert [w[1:] for w in writes] == [
        ["-p", dev, "-g", str(at), "-l", str(length), "-m", IMAGE_COPY]
        for dev, (length, at, _) in zip(["/dev/mtd4", "/dev/mtd5", "/dev/mtd6"],
                                        pkgbuild.entries(served)[pkgbuild.KERNEL:pkgbuild.ACTIVEX + 1])]
    # the copies were taken from the downloaded package, not from the one "-P" names
    for dev, pos in [("/dev/mtd4", pkgbuild.KERNEL), ("/dev/mtd5", pkgbuild.PROGRAM),
                     ("/dev/mtd6", pkgbuild.ACTIVEX)]:
        assert res.file(dev) == IMAGES[pos], dev


# ------------------------------------------------------------------------------------------
# Names too long for their fields are refused, never cut
# ------------------------------------------------------------------------------------------

def long_dir(length):
    """A directory path of exactly `length` characters, in components a file system takes."""
    path = "/mnt"
    while len(path) < length:
        path += "/" + "d" * min(200, length - len(path) - 1)
    return path


@pytest.mark.parametrize("words", [["-newopt"], ["all", "-loop", "-w"]],
                         ids=["delegation", "update"])
def test_package_path_too_long_for_its_field_is_refused(sandbox, words):
    # With the directory's 500 characters, "/Program.bin" does not fit 511: cut, the path would
    # name ".../Program.bi", another file, which lies there.
    direct_device(sandbox)
    directory = long_dir(500)
    sandbox.put(directory + "/Program.bi", delegable())
    res = sandbox.run(["update", "-local", directory, *words], daemons=True)
    assert res.rc == 255
    assert f"package path {directory}/Program.bin too long, max 511 characters\n" in res.stdout
    assert res.calls("pkg_updater") == [] and res.calls("nandwrite") == []


@pytest.mark.parametrize("words", [["all", "-check"], ["-newopt"]], ids=["update", "delegation"])
def test_url_too_long_for_its_field_is_refused(sandbox, tmp_path, words):
    device(sandbox)
    www = tmp_path / "www"
    www.mkdir()
    (www / "Program.bin").write_bytes(delegable())
    url = "http://127.0.0.1:8081/Program.bin?pad=" + "p" * 250
    res = sandbox.run(["update", "-nimbus", url, *words],
                      services=[http_peer_service(www, tmp_path / "peer.log")], timeout=60)
    assert res.rc == 255
    assert "url too long, max 255 characters\n" in res.stdout
    assert http_peer_requests(tmp_path / "peer.log") == []  # the cut URL was never asked for
    assert res.calls("pkg_updater") == [] and res.sigterms == []


# ------------------------------------------------------------------------------------------
# The package link
# ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("stale", ["dangling link", "link elsewhere", "stale file"])
def test_stale_name_at_the_package_link_is_replaced(sandbox, tmp_path, stale):
    # The updater removes the package when it is done, as a real one does; the link brings it
    # back for the next pass.
    device(sandbox)
    if stale == "dangling link":
        sandbox.symlink("/tmp/lnAll.bin", "/tmp/gone")
    elif stale == "link elsewhere":
        sandbox.put("/etc/kept", b"kept")
        sandbox.symlink("/tmp/lnAll.bin", "/etc/kept")
    else:
        sandbox.put("/tmp/lnAll.bin", b"an old package")
    package = pkgbuild.build({**IMAGES, pkgbuild.CONFIG: b"C" * 100,
                              pkgbuild.UPDATER: updater(b"rm -f /tmp/Program.bin\n")})
    res = sandbox.run(["update", "-tftp", "127.0.0.1", "all", "config"],
                      services=serve(tmp_path, package), daemons=True, timeout=90)
    assert res.rc == 0, res.stdout
    assert res.calls("pkg_updater") == [[*LAUNCH, "/tmp/", "all", "-w", "-loop"],
                                        [*LAUNCH, "/tmp/", "config", "-w", "-loop"]]
    assert not res.exists("/tmp/lnAll.bin") and not res.exists("/tmp/lnConfig.bin")
    if stale == "link elsewhere":
        assert res.file("/etc/kept") == b"kept"


def test_directory_at_the_package_link_is_left_alone(sandbox, tmp_path):
    device(sandbox)
    sandbox.put("/tmp/lnAll.bin/inside", b"x")
    res = sandbox.run(["update", "-tftp", "127.0.0.1", "all"],
                      services=serve(tmp_path, pkgbuild.build({**IMAGES, pkgbuild.UPDATER: updater()})),
                      daemons=True, timeout=90)
    assert res.rc == 255
    assert "package link /tmp//lnAll.bin exists and is no link, not replaced" in res.stdout
    assert res.calls("pkg_updater") == []
    assert res.file("/tmp/lnAll.bin/inside") == b"x"


# ------------------------------------------------------------------------------------------
# The TV configuration on a board that has one (layout key 6)
# ------------------------------------------------------------------------------------------

KEY6_BIN = Path(os.environ.get("UPDATE_KEY6_BUILD_DIR", REPO / "build-key6")) / "src" / "update"


@pytest.mark.skipif(not KEY6_BIN.exists(), reason="no board-key-6 build (build-key6)")
@pytest.mark.parametrize("words,handed", [
    (["-tftp", "127.0.0.1", "tvconfig"], ["/tmp/", "tvconfig", "-w"]),
    (["-local", "/mnt/usb", "tvconfig", "-newopt"], ["/mnt/usb/", "tvconfig", "-newopt"]),
], ids=["handover", "delegation"])
def test_tv_configuration_is_asked_for_by_its_word(sandbox, tmp_path, words, handed):
    device(sandbox)
    sandbox.put("/bin/update", KEY6_BIN.read_bytes(), 0o755)
    sandbox.put("/mnt/usb/Program.bin", delegable())
    res = sandbox.run(["update", *words], services=serve(tmp_path, delegable()), daemons=True,
                      timeout=90)
    assert res.rc == 0, res.stdout
    assert res.calls("pkg_updater") == [[*LAUNCH, *handed, "-loop"]]


# ------------------------------------------------------------------------------------------
# The board without a web-client slot (layout key 1)
# ------------------------------------------------------------------------------------------

KEY1_BIN = Path(os.environ.get("UPDATE_KEY1_BUILD_DIR", REPO / "build-key1")) / "src" / "update"

# The updater and the customization archive lie 3 and 5 entries after the web-client image.
# Key 1 has none: counted from its empty slot (position 0) they would be positions 3, the
# kernel, and 5. Here the kernel is a script that would record itself if it were run as an
# updater, and position 5 an archive that would call the device tools if it were applied.
KEY1_IMAGES = {pkgbuild.KERNEL: updater(), pkgbuild.PROGRAM: b"P" * 5000, 5: custom_zip()}

KEY1_CASES = [
    # name, words, exit status, images written directly, result file, console line
    ("handover offered", ["all"], 0, True, b"0 ok\n", "Update success. System reboot now..."),
    ("direct", ["all", "-loop", "-w"], 0, True, b"0 ok\n", "update all success!"),
    ("delegation", ["all", "-newopt"], 255, False, b"-1 unknown-word\n",
     "RelocateUpdate failed.\nNot understood: -newopt (the package carries no updater that could "
     "take it)\n"),
]


@pytest.mark.skipif(not KEY1_BIN.exists(), reason="no board-key-1 build (build-key1)")
@pytest.mark.parametrize("name,words,code,written,result,line", KEY1_CASES,
                         ids=[c[0] for c in KEY1_CASES])
def test_board_without_web_client_slot_has_no_updater_and_no_archive(sandbox, tmp_path, name,
                                                                     words, code, written, result,
                                                                     line):
    direct_device(sandbox)
    sandbox.put("/bin/update", KEY1_BIN.read_bytes(), 0o755)
    package = pkgbuild.build(KEY1_IMAGES)
    res = sandbox.run(["update", "-tftp", "127.0.0.1", *words], services=serve(tmp_path, package),
                      daemons=True, timeout=90)
    assert res.rc == code, res.stdout
    assert line in res.stdout
    assert res.file("/tmp/update_result.log") == result
    # the kernel was never unpacked or run as an updater, the archive never applied
    assert res.calls("pkg_updater") == []
    assert res.file("/tmp/busybox") != updater()
    assert res.calls("loadtools") == [] and res.calls("flash_tool") == []
    assert not res.exists("/tmp/custom.zip")
    # the kernel and the application (the kinds of "all" on key 1) written by this run
    kernel_and_program = pkgbuild.entries(package)[pkgbuild.KERNEL:pkgbuild.PROGRAM + 1]
    assert [w[1:] for w in copy_named(res.calls("nandwrite"))] == [
        ["-p", dev, "-g", str(at), "-l", str(length), "-m", IMAGE_COPY]
        for dev, (length, at, _) in zip(["/dev/mtd4", "/dev/mtd5"], kernel_and_program)
    ] * written
    if written:
        assert res.file("/dev/mtd4") == KEY1_IMAGES[pkgbuild.KERNEL]
        assert res.file("/dev/mtd5") == KEY1_IMAGES[pkgbuild.PROGRAM]
