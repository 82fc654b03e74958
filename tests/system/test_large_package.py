"""A package past 2 GiB: a sparse 3 GiB package (a real header and images, then zeros the
payload CRC covers) checked by the x86_64 build and by the armhf build under qemu-user, read
in place (-local) and downloaded over HTTP. Both builds must give the same verdict. The
device's /tmp is a directory on disk for these runs (a 3 GiB download does not belong in the
sandbox's tmpfs)."""

import fcntl
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import pkgbuild
from sandbox import BUILD, REPO
from test_install import IMAGES, device
from transfer_peers import nginx_service

ARMHF_TRIPLET = "arm-linux-gnueabihf"
ARMHF_DIR = Path(os.environ.get("UPDATE_ARMHF_BUILD_DIR", BUILD.parent / "build-armhf"))
ARMHF_PREFIX = Path(os.environ.get("UPDATE_DEPS_ARMHF", BUILD / "deps-armhf"))
QEMU_ARM = shutil.which("qemu-arm-static")
JOBS = min(4, len(os.sched_getaffinity(0)))
SIZE = 3 << 30
HEADER = 4096
POLY = 0x04C11DB7

pytestmark = pytest.mark.slow


def crc_zero_bytes_operator(count: int) -> list[int]:
    """The CRC-32/MPEG-2 register after `count` zero bytes as a GF(2) matrix (the image of
    each register bit), by repeated squaring: 3 GiB of zeros without reading them."""
    def one_byte(reg):
        for _ in range(8):
            reg = ((reg << 1) ^ POLY if reg & 0x80000000 else reg << 1) & 0xFFFFFFFF
        return reg

    def apply(m, reg):
        out = 0
        for bit in range(32):
            if reg >> bit & 1:
                out ^= m[bit]
        return out

    result = [1 << bit for bit in range(32)]
    power = [one_byte(1 << bit) for bit in range(32)]
    while count:
        if count & 1:
            result = [apply(power, r) for r in result]
        power = [apply(power, p) for p in power]
        count >>= 1
    return result


def crc_mpeg2(data: bytes, reg: int = 0xFFFFFFFF) -> int:
    import crcmod.predefined
    return crcmod.predefined.mkCrcFun("crc-32-mpeg")(data, reg)


def sparse_package(path: Path):
    plain = pkgbuild.build(IMAGES)
    reg = crc_mpeg2(plain[HEADER:])
    m = crc_zero_bytes_operator(SIZE - len(plain))
    crc = 0
    for bit in range(32):
        if reg >> bit & 1:
            crc ^= m[bit]
    pkg = pkgbuild.build(IMAGES, crc=crc)
    with open(path, "wb") as f:
        f.write(pkg)
        f.truncate(SIZE)
    assert path.stat().st_blocks * 512 < 1 << 20  # sparse: the test costs no 3 GiB of disk


def test_zero_extension_matches_a_real_crc():
    data = b"header and images" * 100
    m = crc_zero_bytes_operator(5000)
    reg, crc = crc_mpeg2(data), 0
    for bit in range(32):
        if reg >> bit & 1:
            crc ^= m[bit]
    assert crc == crc_mpeg2(data + bytes(5000))


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    d = tmp_path_factory.mktemp("big")
    sparse_package(d / "Program.bin")
    (d / "Program.bin").chmod(0o644)
    return d


@pytest.fixture(scope="session")
def armhf_update():
    """The armhf device tool, configured as devkit/build-arches.sh does (which then adds the
    rest of that build), so that CI checks it before its hardening tier has made it."""
    if not (shutil.which(f"{ARMHF_TRIPLET}-g++") and QEMU_ARM):
        pytest.skip(f"{ARMHF_TRIPLET}-g++ or qemu-arm-static missing (devkit/apt-packages.txt)")
    binary = ARMHF_DIR / "src" / "update"
    cache = ARMHF_DIR / "CMakeCache.txt"
    BUILD.mkdir(parents=True, exist_ok=True)
    with open(BUILD / "armhf-build.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # xdist workers share the build
        if cache.exists():
            # configured already (by build-arches.sh or an earlier run): only brought up to
            # date, with the libraries it was configured with (a sanitizer run has none)
            subprocess.run(["ninja", "-C", str(ARMHF_DIR), f"-j{JOBS}", "src/update"],
                           check=True, capture_output=True)
            return binary
        env = {**os.environ, "JOBS": str(JOBS)}
        subprocess.run(["bash", str(REPO / "devkit" / "build-cross-deps.sh"), ARMHF_TRIPLET,
                        str(ARMHF_PREFIX)], check=True, capture_output=True, env=env)
        prefix = ARMHF_PREFIX.resolve()
        toolchain = REPO / "cmake" / "toolchains" / f"{ARMHF_TRIPLET}.cmake"
        subprocess.run(["cmake", "-S", str(REPO), "-B", str(ARMHF_DIR), "-G", "Ninja",
                        f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
                        f"-DUPDATE_DEPS_PREFIX={prefix}",
                        "-DCMAKE_BUILD_TYPE=MinSizeRel"], check=True, capture_output=True)
        subprocess.run(["ninja", "-C", str(ARMHF_DIR), f"-j{JOBS}", "src/update"], check=True,
                       capture_output=True)
    return binary


BUILDS = ["x86_64", "armhf"]


@pytest.mark.parametrize("how", ["local", "http"])
@pytest.mark.parametrize("arch", BUILDS)
def test_3gib_package_is_verified_by_every_build(request, sandbox, tmp_path, big, arch, how):
    device(sandbox)
    disk = sandbox.root / "disk"
    disk.mkdir()
    usb = sandbox.root / "mnt" / "usb"
    usb.mkdir(parents=True, exist_ok=True)
    os.link(big / "Program.bin", usb / "Program.bin")
    if arch == "armhf":
        # started as the RAM copy, so it does not re-execute itself (no binfmt here)
        sandbox.put("/usr/bin/qemu-arm-static", Path(QEMU_ARM).read_bytes(), 0o755)
        shutil.copy(request.getfixturevalue("armhf_update"), disk / "memupdate")
        tool = "qemu-arm-static /tmp/memupdate"
    else:
        tool = "update"
    source = {"local": "-local /mnt/usb",
              "http": "-nimbus http://127.0.0.1:8080/Program.bin"}[how]
    services = [nginx_service(big, tmp_path / "nginx", 8080)] if how == "http" else []
    script = (f"/bin/busybox.real mount --bind /disk /tmp || exit 99; {tool} {source} all -check;"
              " rc=$?; ls -l /tmp/Program.bin 2>/dev/null; cat /tmp/update_result.log;"
              " rm -f /tmp/Program.bin; /bin/busybox.real umount /tmp; echo rc=$rc")
    res = sandbox.run(["/bin/sh", "-c", script], services=services, timeout=900)
    assert "rc=0\n" in res.stdout, res.stdout + (res.log or "")
    assert "0 verified\n" in res.stdout
    assert ("Start update process: /tmp/memupdate " in res.stdout) == (arch == "armhf")
    assert "Value too large" not in res.stdout + (res.log or "")
    if how == "http":
        # the whole package arrived under its name before it was checked
        assert f" {SIZE} " in res.stdout
