"""Signed packages in the device sandbox, with the signed build (devkit/setup makes it with two
trusted test keys): packages signed by Debian's minisign install over every transport, and a
tampered or wrongly signed one is refused before anything on the device changes."""

import os
import subprocess
from pathlib import Path

import pytest

import pkgbuild
from pkgbuild import FWPACK
from sandbox import REPO, UPDATE_BIN, ftp_service, tftp_service
from test_install import UPDATER_SCRIPT, IMAGES, device, direct_device
from transfer_peers import http_peer_requests, http_peer_service

SIGNED = Path(os.environ.get("UPDATE_SIGNED_BUILD_DIR", REPO / "build-signed")).resolve()
SIGNED_BIN = SIGNED / "src" / "update"
KEYS = SIGNED / "keys"
PKG, SIG = "/tmp/Program.bin", "/tmp/Program.bin.minisig"

pytestmark = pytest.mark.skipif(not SIGNED_BIN.exists(), reason="signed build missing")


def minisign_sign(path: Path, key: Path, legacy=False, trusted=None, tool="minisign"):
    if tool == "fwpack":
        args = [str(FWPACK), "sign", "-s", str(key), str(path)]
    else:
        args = ["minisign", "-S", "-s", str(key), "-m", str(path)]
    args += (["--legacy"] if tool == "fwpack" else ["-l"]) if legacy else []
    args += ["-t", trusted] if trusted else []
    subprocess.run(args, check=True, capture_output=True, stdin=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def other_key(tmp_path_factory):
    d = tmp_path_factory.mktemp("otherkey")
    subprocess.run(["minisign", "-G", "-W", "-p", str(d / "o.pub"), "-s", str(d / "o.key")],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    return d / "o.key"


@pytest.fixture
def box(sandbox):
    sandbox.put("/bin/update", SIGNED_BIN.read_bytes(), 0o755)
    return sandbox


def header_byte(pkg: bytes, sig: bytes) -> tuple[bytes, bytes]:
    b = bytearray(pkg)
    b[1000] ^= 0x01  # in the board list: a byte the CRC cannot see
    return bytes(b), sig


def payload_byte(pkg, sig):
    b = bytearray(pkg)
    b[-1] ^= 0x80
    return bytes(b), sig


def trusted_comment(pkg, sig):
    lines = sig.split(b"\n")
    lines[2] = lines[2] + b" changed"
    return pkg, b"\n".join(lines)


def garbled(pkg, sig):
    lines = sig.split(b"\n")
    lines[1] = b"!" * len(lines[1])
    return pkg, b"\n".join(lines)


# name, how the good package and signature are spoiled, the reason the record names
REFUSALS = [
    ("header byte", header_byte, "bad signature"),
    ("payload byte", payload_byte, "bad signature"),
    ("other key", "other", "unknown key id"),
    ("missing", lambda p, s: (p, None), "no signature"),
    ("truncated", lambda p, s: (p, s[: len(s) // 2]), "malformed signature"),
    ("garbled", garbled, "malformed signature"),
    ("trusted comment", trusted_comment, "bad trusted comment"),
]


class Transport:
    """Serves the package and its signature, and runs the tool against them."""

    def __init__(self, name, box, tmp_path):
        self.name, self.box, self.dir = name, box, tmp_path / "srv"
        self.dir.mkdir()

    def publish(self, pkg: bytes, sig: bytes | None):
        if self.name == "local":
            self.box.put("/mnt/usb/Program.bin", pkg)
            if sig is not None:
                self.box.put("/mnt/usb/Program.bin.minisig", sig)
            return
        (self.dir / "Program.bin").write_bytes(pkg)
        if sig is not None:
            (self.dir / "Program.bin.minisig").write_bytes(sig)
        for f in self.dir.iterdir():
            f.chmod(0o644)

    def argv(self):
        return {"tftp": ["-tftp", "127.0.0.1"], "ftp": ["-ftp", "127.0.0.1"],
                "http": ["-nimbus", "http://127.0.0.1:8081/Program.bin"],
                "local": ["-local", "/mnt/usb"]}[self.name]

    def services(self):
        if self.name == "tftp":
            return [tftp_service(self.dir)]
        if self.name == "ftp":
            return [ftp_service(self.dir, port=21)]
        if self.name == "http":
            return [http_peer_service(self.dir, self.dir.parent / "peer.log", 8081)]
        return []

    def run(self, *words, **kw):
        return self.box.run(["update", *self.argv(), *words], services=self.services(),
                            daemons=True, timeout=90, **kw)


def key_id_of(key: Path) -> str:
    """The key id as minisign's public key file beside the secret key shows it."""
    return key.with_suffix(".pub").read_text().split("\n")[0].split()[-1]


def signed_package(tmp_path, key, **kw):
    p = tmp_path / "sign" / "Program.bin"
    p.parent.mkdir(exist_ok=True)
    p.write_bytes(pkgbuild.build({**IMAGES, pkgbuild.UPDATER: UPDATER_SCRIPT}))
    minisign_sign(p, key, **kw)
    return p.read_bytes(), (p.parent / "Program.bin.minisig").read_bytes()


RESULT = "/tmp/update_result.log"
TRANSPORTS = ["tftp", "ftp", "http", "local"]


@pytest.mark.parametrize("trans", TRANSPORTS)
@pytest.mark.parametrize("name,spoil,reason", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refused_package_changes_nothing(box, tmp_path, other_key, trans, name, spoil, reason):
    device(box)
    key = other_key if spoil == "other" else KEYS / "release.key"
    pkg, sig = signed_package(tmp_path, key)
    if callable(spoil):
        pkg, sig = spoil(pkg, sig)
    t = Transport(trans, box, tmp_path)
    t.publish(pkg, sig)
    res = t.run("all")
    assert res.rc == 250, res.stdout
    assert "package signature check failed." in res.stdout
    assert f"package signature refused: {reason} (" in res.log
    # the operator's cause line, with the key the signature names where it names one
    signer = {"other key": other_key, "missing": None, "truncated": None,
              "garbled": None}.get(name, KEYS / "release.key")
    cause = f"Signature refused: {reason}"
    if signer is not None:
        cause += f" (key id {key_id_of(signer)})"
    assert f"{cause}, details in /var/log/update.log\n" in res.stdout, res.stdout
    assert res.stdout.rstrip("\n").endswith("Update refused: signature. Nothing was changed.")
    if spoil == "other":
        # the id of the key it was signed with, as minisign's public key file shows it
        key_id = (other_key.with_suffix(".pub")).read_text().split("\n")[0].split()[-1]
        assert f"), key id {key_id}\n" in res.log
    assert res.file("/tmp/update_rate.log") == b"101"
    assert res.file(RESULT).split()[1:] == [b"signature"]
    # nothing else: no daemon stopped, no flash or package code, no environment re-sealed
    assert [n for n, _ in res.all_calls()] == ["pidof"]
    assert res.daemons_ended == {}
    assert "read head:" not in res.log
    if trans != "local":
        assert not res.exists(PKG) and not res.exists(SIG)


@pytest.mark.parametrize("trans", TRANSPORTS)
@pytest.mark.parametrize("key,legacy,tool", [("release", False, "minisign"),
                                             ("release", True, "minisign"),
                                             ("next", False, "minisign"),
                                             ("next", False, "fwpack")])
def test_signed_package_hands_over(box, tmp_path, trans, key, legacy, tool):
    device(box)
    pkg, sig = signed_package(tmp_path, KEYS / f"{key}.key", legacy=legacy,
                              trusted="release 2.1 build 7", tool=tool)
    t = Transport(trans, box, tmp_path)
    t.publish(pkg, sig)
    res = t.run("all")
    assert res.rc == 0, res.stdout + res.log
    assert len(res.calls("pkg_updater")) == 1
    key_id = (KEYS / f"{key}.pub").read_text().split("\n")[0].split()[-1]
    assert f"package signature good, key id {key_id}, " in res.log
    assert "trusted comment: release 2.1 build 7" in res.log
    # the relaunched updater finds the signature beside the package it is handed
    if trans != "local":
        assert "Program.bin.minisig" in res.file("/tmp/files_seen_by_updater").decode().split()


def test_direct_install_and_check_only_of_a_signed_package(box, tmp_path):
    direct_device(box)
    p = tmp_path / "Program.bin"
    p.write_bytes(pkgbuild.build(IMAGES))
    minisign_sign(p, KEYS / "release.key", trusted="release 2.1 build 7")
    res = box.run(["update", "-tftp", "127.0.0.1", "all", "-w"],
                  services=[tftp_service(tmp_path)], daemons=True, timeout=90)
    assert res.rc == 0, res.stdout
    assert [c[0] for c in res.calls("nandwrite")] == ["/usr/sbin/nandwrite"] * 3
    res = box.run(["update", "-tftp", "127.0.0.1", "all", "-check"],
                  services=[tftp_service(tmp_path)], daemons=True, timeout=90)
    assert res.rc == 0, res.stdout
    assert [n for n, _ in res.all_calls()] == ["pidof"]
    # the verdict names the signer
    signer = (f"matches; signed with key id {key_id_of(KEYS / 'release.key')}, "
              "trusted comment: release 2.1 build 7. Nothing was written.\n")
    assert res.stdout.endswith(signer), res.stdout


def test_version_report_says_whether_signatures_are_required(box):
    """The signed build adds one line after the documented report (test_front holds the
    keyless build to the documented report alone)."""
    device(box)
    signed = box.run(["update", "-v"])
    keys = len((SIGNED / "CMakeCache.txt").read_text().split("UPDATE_TRUSTED_KEYS:")[1]
               .split("=", 1)[1].split("\n")[0].split(";"))
    lines = signed.stdout.splitlines()
    assert lines[-2].startswith("Build date: "), signed.stdout
    assert lines[-1] == f"Package signatures: required, {keys} trusted keys"


@pytest.mark.parametrize("name,spoil,reason", [REFUSALS[1], REFUSALS[3]],
                         ids=["payload byte", "missing"])
def test_refused_package_is_not_delegated_to(box, tmp_path, name, spoil, reason):
    del name, reason
    device(box)
    pkg, sig = signed_package(tmp_path, KEYS / "release.key")
    pkg, sig = spoil(pkg, sig)
    t = Transport("tftp", box, tmp_path)
    t.publish(pkg, sig)
    res = t.run("program", "-newopt")
    # a delegation keeps no log file: the echo is what remains
    assert res.rc == 250, res.stdout
    assert "package signature check failed." in res.stdout
    assert res.calls("pkg_updater") == []
    assert res.daemons_ended == {}
    assert res.file(RESULT).split()[1:] == [b"signature"]


@pytest.mark.parametrize("spoil,reason", [(None, None), (payload_byte, "bad signature"),
                                          ("missing", "no signature")])
def test_single_image_needs_its_own_signature(box, tmp_path, spoil, reason):
    device(box)
    box.put("/usr/sbin/nandwrite", b"#!/bin/sh\nNAME=nandwrite\n. /standin/lib.sh\n"
                                   b'standin_record "$0" "$@"\nstandin_status\n', 0o755)
    box.put_standin("/tmp/update", "tmp_busybox")
    img = tmp_path / "uImage"
    img.write_bytes(os.urandom(5000))
    minisign_sign(img, KEYS / "release.key")
    sig = tmp_path / "uImage.minisig"
    if spoil == "missing":
        sig.unlink()
    elif spoil is not None:
        data, _ = spoil(img.read_bytes(), b"")
        img.write_bytes(data)
    res = box.run(["update", "-tftp", "127.0.0.1", "uImage", "-d"],
                  services=[tftp_service(tmp_path)], daemons=True, timeout=90)
    if reason is None:
        assert "image signature good" in res.log
        assert res.daemons_ended != {}
        return
    assert res.rc == 250, res.stdout
    assert "package signature check failed." in res.stdout
    assert f"package signature refused: {reason} (" in res.log
    assert res.file(RESULT).split()[1:] == [b"signature"]
    assert res.daemons_ended == {}
    assert [n for n, _ in res.all_calls()] == ["pidof"]
    assert not res.exists("/tmp/uImage") and not res.exists("/tmp/uImage.minisig")


def test_build_without_keys_fetches_no_signature(sandbox, tmp_path):
    """The default build: the signature beside the package is neither fetched nor read."""
    assert sandbox.host_path("/bin/update").read_bytes() == UPDATE_BIN.read_bytes()
    device(sandbox)
    sandbox.record_applet("tftp")
    pkg, sig = signed_package(tmp_path, KEYS / "release.key")
    t = Transport("tftp", sandbox, tmp_path)
    t.publish(pkg, sig)
    res = t.run("all")
    assert res.rc == 0, res.stdout
    assert [c[2:4] for c in res.calls("tftp")] == [["-r", "Program.bin"]]
    assert "signature" not in res.log


# A cloud download that is cut and continued: the write callback's pass (CRC, digests, the
# signature's hash) stands for the record's read pass only where every byte reached the file
# once and in order; a download started again from its first byte is read once more.
RESUMED = [
    # name, the server's words, whether the download's pass stands
    ("every answer cut", "abort_after=300000", True),
    ("first answer cut", "cut_first=700000", True),
    ("server ignores the range", "cut_first=700000&ignore_range=1", False),
]


def cloud_run(box, tmp_path, words, *args):
    srv = tmp_path / "srv"
    return box.run(["update", "-nimbus", f"http://127.0.0.1:8081/q/{words}/Program.bin", *args],
                   services=[http_peer_service(srv, tmp_path / "peer.log", 8081)],
                   daemons=True, timeout=90)


def publish_signed(tmp_path, name, program):
    srv = tmp_path / "srv"
    srv.mkdir(exist_ok=True)
    p = srv / name
    p.write_bytes(pkgbuild.build({**IMAGES, pkgbuild.PROGRAM: program}))
    minisign_sign(p, KEYS / "release.key")
    return p.read_bytes()


@pytest.mark.parametrize("name,words,streamed", RESUMED, ids=[r[0] for r in RESUMED])
def test_cut_cloud_download_still_verifies_and_installs(box, tmp_path, name, words, streamed):
    del name
    direct_device(box)
    publish_signed(tmp_path, "Program.bin", os.urandom(1536 * 1024))
    res = cloud_run(box, tmp_path, words, "all", "-w")
    assert res.rc == 0, res.stdout + res.log
    assert "package signature good, key id " in res.log
    assert [c[0] for c in res.calls("nandwrite")] == ["/usr/sbin/nandwrite"] * 3
    ranges = [r["range"] for r in http_peer_requests(tmp_path / "peer.log")
              if r["path"] == "/Program.bin"]
    assert len(ranges) >= 2 and ranges[0] is None, ranges
    assert ("checked as it was downloaded" in res.log) == streamed, res.log


# The package is replaced on the server while it is downloaded: a server that keeps to If-Range
# sends the new one whole, which is verified by its own signature; one that sends the rest of
# the new package behind the old one's first part leaves a file that is neither, and the
# signature refuses it. Never a pass from a mix.
@pytest.mark.parametrize("words,installs", [
    ("cut_first=700000&then=new.bin", True),
    ("cut_first=700000&then=new.bin&ignore_if_range=1", False),
], ids=["whole new package", "rest of the new package"])
def test_package_replaced_mid_download_is_the_new_one_or_refused(box, tmp_path, words, installs):
    direct_device(box)
    publish_signed(tmp_path, "Program.bin", os.urandom(1536 * 1024))
    new = publish_signed(tmp_path, "new.bin", os.urandom(1536 * 1024))
    res = cloud_run(box, tmp_path, words, "all", "-check")
    ranges = [r["range"] for r in http_peer_requests(tmp_path / "peer.log")
              if r["path"] == "/Program.bin"]
    assert ranges == [None, "bytes=700000-"], ranges
    if installs:
        assert res.rc == 0, res.stdout + res.log
        assert "the whole package again" in res.log
        assert "package signature good, key id " in res.log
        assert res.file(PKG) == new
    else:
        assert res.rc == 250, res.stdout + res.log
        assert "package signature refused: bad signature (" in res.log
        assert not res.exists(PKG)
    assert res.calls("nandwrite") == []
