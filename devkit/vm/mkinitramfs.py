#!/usr/bin/python3
"""Builds the initramfs of the virtual device.

The image holds busybox with its applet links, the MTD, UBI, JFFS2 and 9p/virtio modules of
the unpacked Debian kernel with their load order, mtd-utils and the U-Boot environment tools
with the shared libraries they need, a TFTP server, strace (faults at chosen calls), the
device's NAND tool stand-ins, the guest /init and its scenario helpers, and the update tool
builds under test.

usage: mkinitramfs.py --kernel DIR --out FILE [--update PROG] [--update-nor PROG]
                      [--update-key1 PROG] [--update-key6 PROG] [--rootfs DIR]

--kernel is a directory unpacked by fetch-kernel.sh. --rootfs lays a prepared device rootfs
under the image first; what this script adds goes on top of it.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Modules loaded at boot, in this order after their dependencies. nandsim, mtdram and phram (a
# flash in a host file, mapped through a PCI memory window) are loaded by each scenario with its
# own parameters and so are only copied.
BOOT_MODULES = [
    "mtd", "bch", "nandcore", "nand", "block2mtd", "mtd_blkdevs", "mtdblock", "ubi",
    "zstd_compress", "zstd", "crc16", "ubifs", "jffs2",
    "netfs", "fscache", "9pnet", "9p", "virtio_ring", "virtio", "9pnet_virtio",
    "virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_pci", "virtio_blk",
]
SCENARIO_MODULES = ["nandsim", "mtdram", "phram"]

# Programs copied with their shared libraries; the device's own versions of these tools are
# not at hand, so Debian's serve as peers and for reading flash back. strace places the power
# cuts: its fault injection kills a process at its Nth call of a system call.
EXTRA_PROGRAMS = ["/usr/bin/fw_printenv", "/usr/bin/fw_setenv", "/usr/bin/mkenvimage",
                  "/usr/sbin/in.tftpd", "/usr/bin/strace"]

# mtd-utils programs that the device provides in another form (the stand-ins of this
# directory), or that are only deprecated wrappers.
MTD_UTILS_REPLACED = {"nandwrite", "flash_eraseall"}


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def copy_with_libs(root, src, dst=None):
    dst = Path(root) / (dst or src).lstrip("/")
    dst.parent.mkdir(parents=True, exist_ok=True)
    if dst.is_symlink() or dst.exists():
        dst.unlink()
    shutil.copy2(os.path.realpath(src), dst)
    if not is_elf(src):
        return
    out = subprocess.run(["ldd", src], capture_output=True, text=True).stdout
    for lib in re.findall(r"(/\S+) \(0x", out):
        target = Path(root) / lib.lstrip("/")
        if not target.exists():
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(os.path.realpath(lib), target)


def module_order(moddir):
    """Boot and scenario modules with their dependencies, dependencies first."""
    deps = {}
    paths = {}
    for line in (moddir / "modules.dep").read_text().splitlines():
        mod, _, rest = line.partition(":")
        name = Path(mod).name.removesuffix(".ko").replace("-", "_")
        paths[name] = mod
        deps[name] = [Path(d).name.removesuffix(".ko").replace("-", "_") for d in rest.split()]
    order = []

    def visit(name):
        if name in order or name not in paths:
            return  # built in, or already placed
        for d in reversed(deps[name]):
            visit(d)
        order.append(name)

    for name in BOOT_MODULES + SCENARIO_MODULES:
        visit(name)
    return order, paths


def build(args, stage):
    root = stage
    if args.rootfs:
        run(["cp", "-a", f"{args.rootfs}/.", str(root)])
    for d in ["bin", "sbin", "usr/bin", "usr/sbin", "usr/lib/mtd-utils", "lib", "etc", "proc",
              "sys", "dev", "tmp", "var", "mnt", "host", "root", "srv/tftp"]:
        (root / d).mkdir(parents=True, exist_ok=True)

    # busybox: the binary under another name, so that /bin/busybox can be the dispatcher that
    # sends the flash applet words to the tool under test.
    shutil.copy2("/bin/busybox", root / "bin/busybox.real")
    applets = run(["/bin/busybox", "--list-full"], capture_output=True, text=True).stdout.split()
    for a in applets:
        link = root / a
        if link.exists() or link.is_symlink():
            continue
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to("/bin/busybox.real")
    dispatcher = root / "bin/busybox"
    if dispatcher.exists() or dispatcher.is_symlink():
        dispatcher.unlink()
    shutil.copy2(HERE / "busybox", dispatcher)

    # mtd-utils under /usr/lib/mtd-utils, linked into /usr/sbin except what the device replaces.
    files = run(["dpkg", "-L", "mtd-utils"], capture_output=True, text=True).stdout.split()
    for f in files:
        if not f.startswith("/usr/sbin/") or not os.path.isfile(f) or not is_elf(f):
            continue
        name = Path(f).name
        copy_with_libs(root, f, f"/usr/lib/mtd-utils/{name}")
        if name in MTD_UTILS_REPLACED:
            continue
        link = root / "usr/sbin" / name
        if link.exists() or link.is_symlink():
            link.unlink()
        link.symlink_to(f"../lib/mtd-utils/{name}")
    for name in ["nandwrite", "nandwrite_mboot"]:
        dst = root / "usr/sbin" / name
        if dst.exists() or dst.is_symlink():
            dst.unlink()
        shutil.copy2(HERE / name, dst)
    for p in EXTRA_PROGRAMS:
        if os.path.exists(p):
            copy_with_libs(root, p)
        else:
            print(f"mkinitramfs: {p} missing, left out", file=sys.stderr)

    # Kernel modules and their load order.
    kver = (Path(args.kernel) / "KVER").read_text().strip()
    moddir = Path(args.kernel) / "lib/modules" / kver
    order, paths = module_order(moddir)
    gdir = root / "lib/modules" / kver
    for name in order:
        dst = gdir / paths[name]
        dst.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(moddir / paths[name], dst)
    for f in ["modules.order", "modules.builtin", "modules.builtin.modinfo"]:
        if (moddir / f).exists():
            shutil.copy2(moddir / f, gdir / f)
    run(["/bin/busybox", "depmod", "-b", str(root), kver])
    (root / "lib/modules/load-order").write_text(
        "".join(paths[n] + "\n" for n in order if n not in SCENARIO_MODULES))

    # Guest init, helpers, identity files.
    shutil.copy2(HERE / "init", root / "init")
    shutil.copy2(HERE / "vmtest.sh", root / "lib/vmtest.sh")
    etc = root / "etc"
    (etc / "hosts").write_text("127.0.0.1 localhost\n")
    (etc / "nsswitch.conf").write_text("hosts: files\npasswd: files\ngroup: files\n")
    (etc / "passwd").write_text("root:x:0:0:root:/root:/bin/sh\n"
                                "nobody:x:65534:65534::/:/bin/false\n")
    (etc / "group").write_text("root:x:0:\nnogroup:x:65534:\n")

    for prog, dst in [(args.update, "usr/bin/update"), (args.update_nor, "usr/bin/update-nor"),
                      (args.update_key1, "usr/bin/update-key1"),
                      (args.update_key6, "usr/bin/update-key6")]:
        if prog:
            shutil.copy2(prog, root / dst)
            os.chmod(root / dst, 0o755)

    out = Path(args.out).resolve()
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_suffix(".tmp")
    with open(tmp, "wb") as f:
        find = subprocess.Popen(["find", ".", "-print0"], cwd=root, stdout=subprocess.PIPE)
        cpio = subprocess.Popen(["cpio", "--null", "-o", "-H", "newc", "-R", "0:0", "--quiet"],
                                cwd=root, stdin=find.stdout, stdout=subprocess.PIPE)
        gz = subprocess.Popen(["gzip", "-1"], stdin=cpio.stdout, stdout=f)
        find.stdout.close()
        cpio.stdout.close()
        if gz.wait() or cpio.wait() or find.wait():
            sys.exit("mkinitramfs: packing failed")
    tmp.rename(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--update")
    ap.add_argument("--update-nor")
    ap.add_argument("--update-key1")
    ap.add_argument("--update-key6")
    ap.add_argument("--rootfs")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="initramfs.") as stage:
        build(args, Path(stage))


if __name__ == "__main__":
    main()
