"""The build as a distribution's package build runs it: out of the source tree, installed
under /usr into a DESTDIR staging tree, tests off, the libraries given through pkg-config
(Debian's shared libcurl and Mini-XML for the host; for armhf a sysroot made from the cross
prefix of devkit/build-cross-deps.sh), and no network while it configures and builds. The
staging tree must hold the device tool and its man page, and nothing else."""

import os
import shutil
import subprocess
from pathlib import Path

from sandbox import BUILD, REPO

STAGED = {"usr/bin/update", "usr/share/man/man1/update.1"}
ARMHF_PREFIX = Path(os.environ.get("UPDATE_DEPS_ARMHF", BUILD / "deps-armhf"))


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


def test_host_package_build_links_the_systems_shared_libraries(tmp_path):
    stage, staged = package_build(tmp_path, ["-DUPDATE_STATIC=OFF", "-DUPDATE_FWPACK=OFF"],
                                  host_env())
    assert staged == STAGED
    needed = subprocess.run(["readelf", "-d", str(stage / "usr/bin/update")],
                            capture_output=True, text=True, check=True).stdout
    assert "[libcurl.so.4]" in needed and "[libmxml.so.1]" in needed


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
