"""The release engineer's flow with fwpack: a package from a TOML manifest makes the same bytes
as from flags (for every board layout), `fwpack manifest` gives back a manifest that makes the
package again, signing while creating, the JSON of info, verify and check against the one
schema in docs/, the small consistency rules of the verbs as one table, and the host variant
of fwpack built from packaging/ as a build system would."""

import json
import os
import re
import subprocess
from pathlib import Path

import jsonschema
import pytest

from pkgbuild import FWPACK
from sandbox import REPO
from test_fwpack_sign import PASSWORD, keys  # noqa: F401  (the fixture)

SCHEMA = json.loads((REPO / "docs" / "fwpack-json.schema.json").read_text())
KINDS = ["uboot", "config", "kernel", "program", "activex", "updater", "custom", "tvconfig",
         "slave-uboot", "slave-kernel", "slave-program"]


def run(*args, **kw):
    kw.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([str(a) for a in args], capture_output=True, **kw)


def small_images(d: Path):
    for i, kind in enumerate(KINDS):
        (d / f"{kind}.img").write_bytes(bytes([i + 1]) * (300 + 97 * i))


def flags_for(key: int, d: Path):
    """The create flags of a package with every kind layout `key` takes (tried one by one)."""
    base = ["--key", key, "--inner", "INNER 7", "--pub", "B3123P01", "--board", "N9000",
            "--board", "NVR-B"]
    kinds = [k for k in KINDS
             if run(FWPACK, "create", *base, f"--{k}", d / f"{k}.img", "-o",
                    d / f"probe-{k}").returncode == 0]
    assert kinds, f"layout key {key} takes no kind"
    return base + [w for k in kinds for w in (f"--{k}", d / f"{k}.img")]


@pytest.mark.parametrize("key", range(9))
def test_manifest_round_trip_makes_the_same_bytes(tmp_path, key):
    small_images(tmp_path)
    flags = flags_for(key, tmp_path)
    made = tmp_path / "flags.bin"
    assert run(FWPACK, "create", *flags, "--align", "64", "-o", made).returncode == 0
    out = tmp_path / "m"
    res = run(FWPACK, "manifest", "--key", key, "-o", out, made)
    assert res.returncode == 0, res.stderr
    # made again from the manifest, from another directory: its paths are its own
    again = tmp_path / "again.bin"
    res = run(FWPACK, "create", "--manifest", out / "manifest.toml", "-o", again, cwd="/")
    assert res.returncode == 0, res.stderr
    assert again.read_bytes() == made.read_bytes()


def test_manifest_refuses_a_package_create_cannot_make_again(tmp_path):
    small_images(tmp_path)
    made = tmp_path / "p.bin"
    run(FWPACK, "create", "--pub", "B3123P01", "--board", "N", "--kernel",
        tmp_path / "kernel.img", "--crc", "7", "-o", made).check_returncode()
    res = run(FWPACK, "manifest", "-o", tmp_path / "m", made)
    assert res.returncode == 1 and b"same bytes" in res.stderr


def test_create_signs_when_the_manifest_or_a_flag_names_a_key(tmp_path, keys):  # noqa: F811
    small_images(tmp_path)
    (tmp_path / "manifest.toml").write_text(
        'key = 0\npublic_version = "B3123P01"\nboards = ["N9000"]\n'
        '[[image]]\nkind = "kernel"\nfile = "kernel.img"\n'
        f'[sign]\nsecret_key = "{keys / "locked.key"}"\ntrusted_comment = "release 7"\n'
        f'password_file = "{keys / "password"}"\n')
    pkg = tmp_path / "Program.bin"
    res = run(FWPACK, "create", "--manifest", tmp_path / "manifest.toml", "-o", pkg)
    assert res.returncode == 0, res.stderr
    ok = run(FWPACK, "verify", "--pubkey", keys / "locked.pub", pkg, text=True)
    assert ok.returncode == 0 and "trusted comment: release 7\n" in ok.stdout, ok.stderr
    # a flag's key over the manifest's, and the manifest's comment kept
    res = run(FWPACK, "create", "--manifest", tmp_path / "manifest.toml", "-o", pkg, "--force",
              "--sign", keys / "plain.key")
    assert res.returncode == 0, res.stderr
    assert run(FWPACK, "verify", "--pubkey", keys / "plain.pub", pkg).returncode == 0
    assert run(FWPACK, "verify", "--pubkey", keys / "locked.pub", pkg).returncode == 1


def json_of(*args, rc):
    res = run(FWPACK, *args, text=True)
    assert res.returncode == rc, res.stderr
    doc = json.loads(res.stdout)
    jsonschema.validate(doc, SCHEMA, cls=jsonschema.Draft202012Validator)
    return doc


def test_json_of_every_verb_follows_the_schema(tmp_path, keys):  # noqa: F811
    small_images(tmp_path)
    pkg = tmp_path / "Program.bin"
    run(FWPACK, "create", "--pub", "B3123P01", "--board", "N9000", "--kernel",
        tmp_path / "kernel.img", "--program", tmp_path / "program.img", "-o",
        pkg).check_returncode()
    import hashlib
    whole = hashlib.sha256(pkg.read_bytes()).hexdigest()
    info = json_of("info", "--json", pkg, rc=0)
    assert (info["verb"], info["sha256"], info["signature"]) == ("info", whole, None)
    assert info["entries"][3]["sha256"] == hashlib.sha256(
        (tmp_path / "kernel.img").read_bytes()).hexdigest()
    run(FWPACK, "sign", "-s", keys / "plain.key", "-t", "nightly 3", pkg).check_returncode()
    key_id = (keys / "plain.pub").read_text().split("\n")[0].split()[-1]
    other_id = (keys / "other.pub").read_text().split("\n")[0].split()[-1]
    info = json_of("info", "--json", pkg, rc=0)
    assert info["signature"]["key_id"] == key_id
    assert info["signature"]["trusted_comment"] == "nightly 3"
    good = json_of("verify", "--json", "--pubkey", keys / "plain.pub", pkg, rc=0)
    assert good["signature_check"]["ok"] and good["ok"]
    bad = json_of("verify", "--json", "--pubkey", keys / "other.pub", pkg, rc=1)
    assert bad["signature_check"] == {"ok": False, "reason": "unknown key id", "key_id": key_id,
                                      "trusted_comment": None, "trusted_key_ids": [other_id]}
    plain = json_of("verify", "--json", pkg, rc=0)
    assert plain["signature_check"] is None
    yes = json_of("check", "--json", "--board", "N9000", "--pub", "B3123P00", pkg, rc=0)
    assert (yes["verdict"], yes["reason"], yes["exit_status"]) == ("install", "verified", 0)
    no = json_of("check", "--json", "--board", "OTHER", "--pub", "B3123P00", pkg, rc=1)
    assert (no["verdict"], no["reason"], no["exit_status"]) == ("refuse", "board", 253)
    # the text report stays what it was
    assert run(FWPACK, "check", "--board", "N9000", "--pub", "B3123P00",
               pkg, text=True).stdout.endswith("verdict: install\nexit status: 0\n"
                                               "result: 0 verified\n")


def tabbed_inner(d, keys):
    return [FWPACK, "create", "--inner", "A\tB", "--pub", "B3123P01", "--board", "N",
            "--kernel", d / "kernel.img", "-o", d / "out.bin"]


def board_line_end(d, keys):
    return [FWPACK, "create", "--pub", "B3123P01", "--board", "N\nX", "--kernel",
            d / "kernel.img", "-o", d / "out.bin"]


def escape_name(d, keys):
    return [FWPACK, "create", "--pub", "B3123P01", "--board", "N", "--kernel",
            d / "kernel.img", "--name", "kernel=k\x1b[2J", "-o", d / "out.bin"]


def extract_over(d, keys, force=()):
    (d / "out.bin").write_bytes(b"mine")
    return [FWPACK, "extract", "--kind", "kernel", *force, "-o", d / "out.bin", d / "p.bin"]


def extract_stdout(d, keys):
    return [FWPACK, "extract", "--kind", "kernel", "-o", "-", d / "p.bin"]


def wrong_password(d, keys):
    return [FWPACK, "sign", "-s", keys / "locked.key", "--password-file", keys / "wrong",
            d / "p.bin"]


def missing_password(d, keys):
    return [FWPACK, "sign", "-s", keys / "locked.key", d / "p.bin"]


def rehearse_help(d, keys):
    return ["bash", REPO / "devkit" / "rehearse", "--help"]


KERNEL_BYTES = bytes([3]) * (300 + 97 * 2)
# name, command, exit status, what must hold afterwards (d, stdout)
CONSISTENCY = [
    ("create: tab in a text field", tabbed_inner, 2, lambda d, o: not (d / "out.bin").exists()),
    ("create: line end in a board", board_line_end, 2, lambda d, o: not (d / "out.bin").exists()),
    ("create: escape in a name", escape_name, 2, lambda d, o: not (d / "out.bin").exists()),
    ("extract: keeps a file", extract_over, 2,
     lambda d, o: (d / "out.bin").read_bytes() == b"mine"),
    ("extract: --force replaces it", lambda d, k: extract_over(d, k, ["--force"]), 0,
     lambda d, o: (d / "out.bin").read_bytes() == KERNEL_BYTES),
    ("extract: -o - is standard output", extract_stdout, 0,
     lambda d, o: o == KERNEL_BYTES and not (d / "-").exists()),
    ("sign: wrong password", wrong_password, 3,
     lambda d, o: not (d / "p.bin.minisig").exists()),
    ("sign: missing password", missing_password, 3,
     lambda d, o: not (d / "p.bin.minisig").exists()),
    ("rehearse runs with bash", rehearse_help, 0, lambda d, o: o.startswith(b"Rehearses")),
]


@pytest.mark.parametrize("name,command,rc,holds", CONSISTENCY, ids=[c[0] for c in CONSISTENCY])
def test_consistency(tmp_path, keys, name, command, rc, holds):  # noqa: F811
    del name
    small_images(tmp_path)
    run(FWPACK, "create", "--pub", "B3123P01", "--board", "N", "--kernel",
        tmp_path / "kernel.img", "-o", tmp_path / "p.bin").check_returncode()
    res = run(*command(tmp_path, keys), cwd=tmp_path)
    assert res.returncode == rc, res.stderr
    assert holds(tmp_path, res.stdout)


def make_variable(mk: str, name: str) -> list[str]:
    """A make variable's words, its continued lines joined."""
    m = re.search(rf"^{name} = ((?:.*\\\n)*.*)$", mk, re.M)
    return m.group(1).replace("\\\n", " ").split()


def bitbake_variable(bb: str, name: str) -> list[str]:
    m = re.search(rf'^{re.escape(name)} = "((?:.*\\\n)*.*)"$', bb, re.M)
    return m.group(1).replace("\\\n", " ").split()


def test_host_fwpack_builds_from_packaging_offline(tmp_path):
    """Buildroot's host-nvr-update and Yocto's nvr-update-native, configured with their own
    options and built (fwpack only) without network; the recipe pins its revision, quotes its
    values and leaves the manual pages to -doc."""
    mk = (REPO / "packaging/buildroot/nvr-update/nvr-update.mk").read_text()
    bb = (REPO / "packaging/yocto/recipes-support/nvr-update/nvr-update_git.bb").read_text()
    assert "$(eval $(host-cmake-package))" in mk
    assert 'BBCLASSEXTEND = "native"' in bb and 'PACKAGECONFIG:class-native = "fwpack"' in bb
    assert re.search(r'^SRCREV = "[0-9a-f]{40}"$', bb, re.M)
    assert re.search(r"^FILES:\$\{PN\}-doc .*update\.1", bb, re.M)
    assert not re.search(r"^FILES:\$\{PN\} ", bb, re.M)
    for opt in bitbake_variable(bb, "EXTRA_OECMAKE"):
        if "=${" in opt and "${@" not in opt:
            assert re.fullmatch(r"-D\w+='\$\{\w+\}'", opt), opt
    pkgconfig = re.search(r'^PACKAGECONFIG\[fwpack\] = "([^,]*),', bb, re.M).group(1)
    builds = {"buildroot": make_variable(mk, "HOST_NVR_UPDATE_CONF_OPTS"),
              "yocto": bitbake_variable(bb, "EXTRA_OECMAKE:class-native") + [pkgconfig]}
    jobs = str(min(4, len(os.sched_getaffinity(0))))
    for name, opts in builds.items():
        b = tmp_path / name
        for argv in (["cmake", "-S", REPO, "-B", b, "-G", "Ninja", *opts],
                     ["cmake", "--build", b, "--target", "fwpack", "-j", jobs]):
            res = run("unshare", "--net", "--", *argv, text=True)
            assert res.returncode == 0, f"{name}: {res.stdout[-3000:]}\n{res.stderr[-3000:]}"
        assert run(b / "tools/fwpack/fwpack", "--version").returncode == 0
