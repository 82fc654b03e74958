"""fwpack's signature verbs against Debian's minisign: what `fwpack sign` writes verifies
with `minisign -V`, `fwpack verify --pubkey` checks what either signed, and `fwpack info`
shows the signature beside a package."""

import subprocess

import pytest

import pkgbuild
from pkgbuild import FWPACK

PASSWORD = "correct horse"


def run(*args, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, **kw)


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys")
    subprocess.run(["minisign", "-G", "-W", "-p", d / "plain.pub", "-s", d / "plain.key"],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    subprocess.run(["minisign", "-G", "-W", "-p", d / "other.pub", "-s", d / "other.key"],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    # a password-protected key, as `minisign -G` makes it by default
    subprocess.run(["minisign", "-G", "-p", d / "locked.pub", "-s", d / "locked.key"],
                   check=True, capture_output=True, input=f"{PASSWORD}\n{PASSWORD}\n".encode())
    (d / "password").write_text(PASSWORD + "\n")
    (d / "wrong").write_text("not it\n")
    return d


@pytest.fixture
def package(tmp_path):
    p = tmp_path / "Program.bin"
    p.write_bytes(pkgbuild.build({pkgbuild.KERNEL: b"K" * 3000, pkgbuild.PROGRAM: b"P" * 900}))
    return p


@pytest.mark.parametrize("key,extra", [
    ("plain", []),
    ("plain", ["--legacy"]),
    ("plain", ["-t", "release 2.1\tbuild 7"]),
    ("locked", ["--password-file", "password"]),
])
def test_fwpack_signature_verifies_with_minisign(keys, package, key, extra):
    extra = [str(keys / e) if e == "password" else e for e in extra]
    res = run(FWPACK, "sign", "-s", keys / f"{key}.key", *extra, package)
    assert res.returncode == 0, res.stderr
    peer = run("minisign", "-V", "-p", keys / f"{key}.pub", "-m", package)
    assert peer.returncode == 0, peer.stderr
    if "-t" in extra:
        assert "Trusted comment: release 2.1\tbuild 7" in peer.stdout
    mine = run(FWPACK, "verify", "--pubkey", keys / f"{key}.pub", package)
    assert mine.returncode == 0, mine.stderr
    key_id = (keys / f"{key}.pub").read_text().split("\n")[0].split()[-1]
    assert f"signature OK, key id {key_id}, trusted comment: " in mine.stdout


def test_wrong_password_writes_no_signature(keys, package):
    res = run(FWPACK, "sign", "-s", keys / "locked.key", "--password-file", keys / "wrong",
              package)
    assert res.returncode == 3  # a key problem, not a package problem
    assert "wrong password" in res.stderr
    assert not package.with_name("Program.bin.minisig").exists()


@pytest.mark.parametrize("case,reason", [
    ("minisign", None),
    ("minisign legacy", None),
    ("payload byte", "bad signature"),
    ("header byte", "bad signature"),
    ("other key", "unknown key id"),
    ("missing", "no signature"),
])
def test_verify_checks_minisigns_signature(keys, package, case, reason):
    key = keys / ("other.key" if case == "other key" else "plain.key")
    if case != "missing":
        legacy = ["-l"] if "legacy" in case else []
        subprocess.run(["minisign", "-S", *legacy, "-s", key, "-m", package], check=True,
                       capture_output=True, stdin=subprocess.DEVNULL)
    data = bytearray(package.read_bytes())
    if case == "payload byte":
        data[-1] ^= 1
    if case == "header byte":
        data[1500] ^= 1
    package.write_bytes(data)
    res = run(FWPACK, "verify", "--pubkey", keys / "plain.pub", package)
    if reason is None:
        assert res.returncode == 0, res.stderr
    else:
        assert res.returncode == 1
        assert f"signature: {reason} (" in res.stderr
        assert res.stdout.strip().endswith("BAD")
    # without a key, verify is the payload check it always was
    plain = run(FWPACK, "verify", package)
    assert plain.returncode == (1 if case == "payload byte" else 0)


def test_info_shows_the_signature_beside_the_package(keys, package):
    assert "Signature:" not in run(FWPACK, "info", package).stdout
    run(FWPACK, "sign", "-s", keys / "plain.key", "-t", "nightly 42", package).check_returncode()
    out = run(FWPACK, "info", package).stdout
    key_id = (keys / "plain.pub").read_text().split("\n")[0].split()[-1]
    assert f"  key id:      {key_id}\n" in out
    assert "  trusted:     nightly 42\n" in out
