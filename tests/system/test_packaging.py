"""The builds as README.md prints them, and as a distribution's package build runs them.

Every command block of the README's Building section runs as printed, offline, with only its
build, staging and dependency directories moved to the test's own (the blocks are read from
README.md here, so the README and this test cannot drift apart): the static host build from
the private prefix, and the distribution-style build against the system's shared libraries,
which must stage the device tool, fwpack and their man pages. The armhf package build goes
out of the source tree, installed under /usr into a DESTDIR staging tree, tests off, the
libraries from a sysroot made from the cross prefix of devkit/build-cross-deps.sh; its
staging tree must hold the device tool and its man page, and nothing else."""

import hashlib
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from sandbox import BUILD, REPO

STAGED = {"usr/bin/update", "usr/share/man/man1/update.1"}
STAGED_WITH_FWPACK = STAGED | {"usr/bin/fwpack", "usr/share/man/man1/fwpack.1"}
ARMHF_PREFIX = Path(os.environ.get("UPDATE_DEPS_ARMHF", BUILD / "deps-armhf"))
DEPS = Path(os.environ.get("UPDATE_DEPS_PREFIX", REPO / "build" / "deps")).resolve()
# The builds share the machine: at most this many processors (ninja and nproc follow it).
JOBS = min(4, len(os.sched_getaffinity(0)))


def readme_build_blocks():
    """The ```sh blocks of README.md's Building section, in order."""
    text = (REPO / "README.md").read_text()
    section = re.search(r"^## Building\n(.*?)^## ", text, re.S | re.M).group(1)
    return re.findall(r"^```sh\n(.*?)^```", section, re.S | re.M)


def relocate(block, tmp):
    """The block with its directories moved: the private prefix to the one that exists, the
    build trees and the staging tree under tmp. Nothing else of the command changes."""
    word = r"(?<![\w/.$-]){}(?![\w/.-])"
    moves = [(r"(?:\$PWD/)?build/deps", str(DEPS)), ("/tmp/stage", str(tmp / "stage")),
             ("/tmp/b", str(tmp / "dist")), ("build", str(tmp / "host"))]
    for old, new in moves:
        block = re.sub(word.format(old), new, block)
    return block


def build_dirs(block):
    return [Path(d) for d in re.findall(r"-B (\S+)", block)]


def offline(argv, env=None, cwd=None):
    """argv in a new network namespace that has not even loopback up."""
    res = subprocess.run(["unshare", "--net", "--", *argv], env=env, cwd=cwd,
                         capture_output=True, text=True)
    assert res.returncode == 0, f"{argv}\n{res.stdout[-4000:]}\n{res.stderr[-4000:]}"
    return res


def make_sysroot(prefix: Path, root: Path) -> Path:
    """prefix's libraries, headers and pkg-config files as a sysroot's /usr."""
    usr = root / "usr"
    shutil.copytree(prefix / "include", usr / "include")
    (usr / "lib" / "pkgconfig").mkdir(parents=True)
    for a in (prefix / "lib").glob("*.a"):
        shutil.copy2(a, usr / "lib")
    for pc in (prefix / "lib" / "pkgconfig").glob("*.pc"):
        (usr / "lib" / "pkgconfig" / pc.name).write_text(
            pc.read_text().replace(str(prefix), "/usr"))
    return root


def package_build(tmp_path, settings, env):
    build, stage = tmp_path / "build", tmp_path / "stage"
    offline(["cmake", "-S", str(REPO), "-B", str(build), "-G", "Ninja",
             "-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_BUILD_TYPE=MinSizeRel",
             "-DBUILD_TESTING=OFF", "-DUPDATE_DEPS_PREFIX=", *settings], env=env)
    offline(["cmake", "--build", str(build), "-j", "4"], env=env)
    offline(["cmake", "--install", str(build)], env={**env, "DESTDIR": str(stage)})
    staged = {str(p.relative_to(stage)) for p in stage.rglob("*") if not p.is_dir()}
    return stage, staged


def host_env():
    return {"PATH": os.environ["PATH"], "HOME": os.environ.get("HOME", "/root")}


def needed(binary):
    out = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True,
                         check=True).stdout
    return set(re.findall(r"\(NEEDED\).*\[(.*)\]", out))


def fwpack_hashes_an_image(fwpack, tmp):
    """fwpack creates a package and shows its image's SHA-256 (libsodium's)."""
    tmp.mkdir()
    image = tmp / "k.img"
    image.write_bytes(b"kernel" * 1000)
    pkg = tmp / "Program.bin"
    subprocess.run([str(fwpack), "create", "-o", str(pkg), "--pub", "B3123", "--board", "N",
                    "--kernel", str(image)], check=True, capture_output=True)
    shown = subprocess.run([str(fwpack), "info", str(pkg)], check=True, capture_output=True,
                           text=True).stdout
    assert hashlib.sha256(image.read_bytes()).hexdigest() in shown, shown


BLOCKS = readme_build_blocks()


def test_readme_building_section_has_the_host_and_the_distribution_build():
    assert len(BLOCKS) == 2, BLOCKS
    assert "devkit/build-deps.sh" in BLOCKS[0] and "-DUPDATE_STATIC=OFF" in BLOCKS[1]


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_build_commands_work_as_printed(tmp_path, block):
    script = relocate(block, tmp_path)
    offline(["taskset", "-c", ",".join(map(str, sorted(os.sched_getaffinity(0))[:JOBS])),
             "bash", "-euo", "pipefail", "-c", script], env=host_env(), cwd=REPO)
    dirs = build_dirs(script)
    assert dirs, script
    for build in dirs:
        update, fwpack = build / "src" / "update", build / "tools" / "fwpack" / "fwpack"
        assert update.is_file() and fwpack.is_file(), script
        # the host tool needs no TLS library of its own
        assert not {lib for lib in needed(fwpack) if "ssl" in lib or "crypto" in lib}
        fwpack_hashes_an_image(fwpack, tmp_path / f"hash-{build.name}")
        if "-DUPDATE_STATIC=OFF" in script:
            assert {"libcurl.so.4", "libmxml.so.1", "libsodium.so.23"} <= needed(update)
        else:
            desc = subprocess.run(["file", "-b", str(update)], capture_output=True, text=True,
                                  check=True).stdout
            assert "statically linked" in desc, desc
    stage = tmp_path / "stage"
    if "DESTDIR" in script:
        staged = {str(p.relative_to(stage)) for p in stage.rglob("*") if not p.is_dir()}
        assert staged == STAGED_WITH_FWPACK
        fwpack_hashes_an_image(stage / "usr/bin/fwpack", tmp_path / "hash-staged")


def test_armhf_package_build_from_a_sysroot_stages_only_the_device_tool(tmp_path):
    # the cross libraries the project builds (devkit/build-arches.sh shares them); made here,
    # with the network, when this test runs first
    subprocess.run(["bash", str(REPO / "devkit" / "build-cross-deps.sh"), "arm-linux-gnueabihf",
                    str(ARMHF_PREFIX)], check=True, capture_output=True)
    sysroot = make_sysroot(ARMHF_PREFIX, tmp_path / "sysroot")
    env = {**host_env(), "PKG_CONFIG_LIBDIR": str(sysroot / "usr/lib/pkgconfig"),
           "PKG_CONFIG_SYSROOT_DIR": str(sysroot)}
    toolchain = REPO / "cmake" / "toolchains" / "arm-linux-gnueabihf.cmake"
    stage, staged = package_build(tmp_path, [f"-DCMAKE_TOOLCHAIN_FILE={toolchain}"], env)
    # no fwpack: a cross build leaves the build machine's tool out unless asked
    assert staged == STAGED
    desc = subprocess.run(["file", "-b", str(stage / "usr/bin/update")], capture_output=True,
                          text=True, check=True).stdout
    assert desc.startswith("ELF 32-bit LSB executable, ARM") and "statically linked" in desc
    # the sysroot's libcurl, whose resolver is c-ares, is what was linked
    assert b"ares_getaddrinfo" in (stage / "usr/bin/update").read_bytes()
