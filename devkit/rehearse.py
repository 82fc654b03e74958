#!/usr/bin/python3
"""Rehearses a firmware install on the virtual device before a package is released.

Usage: devkit/rehearse [--key 0|4] [--board NAME] [--installed VERSION] [--bad MTD:BLOCK]...
                       [--svg FILE] [--keep] [--signature FILE] PACKAGE [UPDATE WORDS...]

Boots the virtual device (QEMU, Debian's kernel; for flash layout key 0 a nandsim NAND chip
cut into its partitions /dev/mtd1 to /dev/mtd7, for key 4 an 8 MiB mtdram chip split into
/dev/mtd1 to /dev/mtd5 with mtd-utils' mtdpart), places PACKAGE in /tmp/pkg/ and runs the
build's `update` (for key 4 the board-key-4 build) with the given words (default: -local
/tmp/pkg/ all) as the device would.
Then it prints what happened, a summary first: each partition, whether it changed, the bytes
the tool's writers were told to write, the CRC-32 of what the partition reads back against
the package's own image and how long its writers ran; whether the tool asked for a reboot
(SIGTERM to PID 1). The details follow: the package, the console output and the update log
(/var/log/update.log) with the applets' progress fragments folded into one line each, the
progress values over time (/tmp/update_rate.log, polled every 0.1 s).

  --board NAME        the device's board type (default: the package's first compatible board)
  --installed VERSION the device's installed public version (default: the package's own with
                      its last non-zero digit one lower, so that the package is newer)
  --bad MTD:BLOCK     a bad erase block of a partition, e.g. mtd4:1 (repeatable; NAND only)
  --key 0|4           the flash layout: 0 NAND (default), 4 NOR
  --svg FILE          also draw the progress value over time as an SVG picture
  --keep              keep the virtual device's share directory (printed at the end)
  --signature FILE    the package's minisign signature, placed beside it as
                      /tmp/pkg/Program.bin.minisig (default: PACKAGE.minisig when it exists);
                      a build with trusted keys (UPDATE_BUILD_DIR=build-signed) checks it

The device tool and fwpack come from $UPDATE_BUILD_DIR (default build/; devkit/setup builds
them), the board-key-4 tool from $UPDATE_NOR_BUILD_DIR (default build-nor/). Exit status: 0 when the rehearsal ran (whatever the tool decided), 2 on a bad command
line, 3 when the virtual device could not be run.
"""
from __future__ import annotations

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("UPDATE_BUILD_DIR", REPO / "build")).resolve()
sys.path.insert(0, str(REPO / "tests" / "vm"))
from vm import NOR_KEY4_PARTS, Nand, Nor, Scenario, VirtualDevice, VmError  # noqa: E402

DEFAULT_WORDS = ["-local", "/tmp/pkg/", "all"]
# The partitions of each layout on the virtual device, and the image kind each one takes.
LAYOUTS = {
    0: {"partitions": {1: "uboot", 2: "env", 3: "config", 4: "kernel", 5: "program",
                       6: "ActiveX", 7: "backenv"},
        "kinds": {"uboot": 1, "config": 3, "kernel": 4, "program": 5, "activex": 6},
        "chip": "nandsim"},
    4: {"partitions": {i + 1: name for i, (name, _, _) in enumerate(NOR_KEY4_PARTS)},
        "kinds": {"uboot": 1, "config": 3, "kernel": 4, "program": 5},
        "chip": "mtdram (NOR)"},
}
MARK = "rehearse: untouched"
RUNNING_WRITERS = re.compile(r"\b(flash_eraseall|nandwrite|nandwrite_mboot|flashcp|"
                             r"ubiupdatevol)\b")
WRITERS = re.compile(r"\b(nandwrite|nandwrite_mboot|flashcp|ubiupdatevol)\b(.*)")


def usage(msg: str) -> None:
    print(f"rehearse: {msg}\n{__doc__.split(chr(10) + chr(10))[1]}", file=sys.stderr)
    sys.exit(2)


def parse(argv: list[str]):
    opts = {"board": None, "installed": None, "bad": {}, "keep": False, "key": "0",
            "svg": None, "signature": None}
    i = 0
    while i < len(argv) and argv[i].startswith("--"):
        a = argv[i]
        if a == "--keep":
            opts["keep"] = True
            i += 1
            continue
        if a in ("-h", "--help"):
            print(__doc__)
            sys.exit(0)
        if a not in ("--board", "--installed", "--bad", "--key", "--svg",
                     "--signature") or i + 1 >= len(argv):
            usage(f"unknown option or missing value: {a}")
        v = argv[i + 1]
        if a == "--bad":
            m = re.fullmatch(r"(?:/dev/)?(mtd[1-7]):(\d+)", v)
            if not m:
                usage(f"--bad wants MTD:BLOCK (mtd1 to mtd7), not {v}")
            opts["bad"].setdefault(f"/dev/{m.group(1)}", []).append(int(m.group(2)))
        else:
            opts[a[2:]] = v
        i += 2
    if opts["key"] not in ("0", "4"):
        usage(f"--key wants 0 or 4, not {opts['key']}")
    opts["key"] = int(opts["key"])
    if opts["bad"] and opts["key"] != 0:
        usage("--bad needs the NAND layout (key 0)")
    if i >= len(argv):
        usage("no package given")
    return opts, Path(argv[i]), argv[i + 1:] or list(DEFAULT_WORDS)


def one_step_older(version: str) -> str:
    digits = [m.start() for m in re.finditer(r"[1-9]", version)]
    if not digits:
        return version
    p = digits[-1]
    return version[:p] + str(int(version[p]) - 1) + version[p + 1:]


def package_info(fwpack: Path, package: Path, key: int) -> dict:
    out = subprocess.run([str(fwpack), "info", "--json", "--key", str(key), str(package)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        print(f"rehearse: fwpack cannot read {package}: {out.stderr.strip()}", file=sys.stderr)
        sys.exit(2)
    return json.loads(out.stdout)


def images(info: dict, package: Path, layout: dict) -> dict[int, dict]:
    """The package's images by the partition they belong to (/dev/mtdN -> N)."""
    data = package.read_bytes()
    found = {}
    for e in info["entries"]:
        n = layout["kinds"].get(e["kind"])
        if n is not None and e["length"] > 0:
            blob = data[e["offset"]:e["offset"] + e["length"]]
            found[n] = {"kind": e["kind"], "name": e["name"], "length": e["length"],
                        "crc": zlib.crc32(blob), "complete": len(blob) == e["length"]}
    return found


def scenario(words: list[str], board: str, installed: str, imgs: dict, bad: dict,
             key: int) -> Scenario:
    devs = " ".join(str(n) for n in LAYOUTS[key]["partitions"])
    mark = ("/usr/lib/mtd-utils/nandwrite -q -p /dev/mtd$d /tmp/mark 2>/dev/null" if key == 0
            else "cat /tmp/mark >/dev/mtd$d")
    tool = "update" if key == 0 else "update-nor"
    heads = "".join(f"[ $d = {n} ] && head -c {img['length']} /tmp/d >$OUT/mtd$d.read\n    "
                    for n, img in imgs.items())
    script = f"""
mkdir -p /tmp/pkg /var/runtime/log /var/log && cp $IN/Program.bin /tmp/pkg/
if [ -f $IN/Program.bin.minisig ]; then cp $IN/Program.bin.minisig /tmp/pkg/; fi
fake_proc board_type={shlex.quote(board)} uboot_rev=2010.06 \\
    'cmdline=console=ttyS0 root=/dev/mtdblock5'
printf 'PUB:%s\\nINN:INNER_OLD\\nBUILD:2024-01-02 03:04:05\\n' {shlex.quote(installed)} >/.version
# a marker page at the start of every partition, so that an erase without a write shows
printf '{MARK}' >/tmp/mark
for d in {devs}; do
    {mark}
    dump /dev/mtd$d /tmp/d && echo "mtd$d $(md5sum </tmp/d | cut -d' ' -f1)" >>$OUT/before
    rm -f /tmp/d
done
rm -f /tmp/mark
reset_on_term
(
    last=none
    while :; do
        v=$(cat /tmp/update_rate.log 2>/dev/null || echo absent)
        if [ "$v" != "$last" ]; then
            echo "$(cut -d' ' -f1 /realproc/uptime) $v" >>$OUT/progress
            last=$v
        fi
        # the tool's writers (erase, write) running right now
        t=$(cut -d' ' -f1 /realproc/uptime)
        for f in $(grep -al '/dev/mtd[0-9]' /realproc/[0-9]*/cmdline 2>/dev/null); do
            echo "$t $(tr '\\0' ' ' <$f 2>/dev/null)"
        done >>$OUT/writers
        sleep 0.1
    done
) &
echo "$(cut -d' ' -f1 /realproc/uptime)" >$OUT/t0
export WRITER_LOG=$OUT/writers
{tool} {' '.join(shlex.quote(w) for w in words)} >$OUT/console 2>&1
echo $? >$OUT/rc
"""
    after = f"""
for d in {devs}; do
    dump /dev/mtd$d /tmp/d && echo "mtd$d $(md5sum </tmp/d | cut -d' ' -f1)" >>$OUT/after
    {heads}rm -f /tmp/d
done
cp /var/log/update.log $OUT/update.log 2>/dev/null
cat /tmp/update_rate.log >$OUT/rate_final 2>/dev/null
cat /tmp/update_result.log >$OUT/result 2>/dev/null
true
"""
    flash = Nand(bad=bad or None) if key == 0 else Nor(parts=NOR_KEY4_PARTS)
    return Scenario("rehearse", script, flash=flash,
                    files={"Program.bin": None}, after=after, timeout=900)


def read(d: Path, name: str) -> str:
    p = d / name
    return p.read_bytes().decode(errors="replace") if p.exists() else ""


def sums(text: str) -> dict[int, str]:
    out = {}
    for line in text.splitlines():
        dev, _, md5 = line.partition(" ")
        if dev.startswith("mtd"):
            out[int(dev[3:])] = md5
    return out


def fold(text: str) -> str:
    """The applets' progress fragments ("\\rErasing ... 3% complete.", "\\rwriting: 4096/...")
    folded into one line each: the first and the last fragment and how many there were."""
    out = []
    for line in text.split("\n"):  # not splitlines(): that would split at every "\r" too
        frags = [f for f in line.split("\r") if f.strip()]
        if len(frags) > 2:
            line = f"{frags[0].strip()} ... {frags[-1].strip()} ({len(frags)} progress steps)"
        elif frags:
            line = " ".join(f.strip() for f in frags)
        out.append(line)
    return "\n".join(out)


def partition_of(command: str, key: int) -> int | None:
    """The partition a writer's command line works on; on the NOR layout the writer goes
    through the whole chip (/dev/mtd0) at a flash offset (-o) inside one partition."""
    dev = re.search(r"/dev/mtd(\d+)", command)
    if not dev:
        return None
    n = int(dev.group(1))
    if key == 4 and n == 0:
        off = re.search(r"\s-o\s+(\d+)", command)
        if not off:
            return None
        for i, (_, start, size) in enumerate(NOR_KEY4_PARTS):
            if start <= int(off.group(1)) < start + size:
                return i + 1
        return None
    return n


def written(log: str, key: int) -> dict[int, int]:
    """Bytes the tool's writers were told to write per partition (-l of each command line the
    log records, every attempt counted)."""
    out: dict[int, int] = {}
    for line in log.splitlines():
        m = WRITERS.search(line)
        length = re.search(r"(?:^|\s)-l\s+(\d+)", m.group(2)) if m else None
        n = partition_of(line, key) if length else None
        if n is not None:
            out[n] = out.get(n, 0) + int(length.group(1))
    return out


def writer_times(text: str, t0: float, key: int) -> dict[int, tuple[float, float]]:
    """First and last time (s since the command started) a writer on each partition was
    seen running (polled every 0.1 s)."""
    seen: dict[int, tuple[float, float]] = {}
    for line in text.splitlines():
        t, _, command = line.partition(" ")
        n = partition_of(command, key) if RUNNING_WRITERS.search(command) else None
        if n is not None:
            first, _ = seen.get(n, (float(t) - t0, 0.0))
            seen[n] = (first, float(t) - t0)
    return seen


def svg(points: list[tuple[float, int]], path: Path) -> None:
    """The progress value over time as a small step plot."""
    width, height, pad = 480, 160, 30
    t_end = max([t for t, _ in points] + [1.0])
    x = lambda t: pad + (width - 2 * pad) * t / t_end  # noqa: E731
    y = lambda v: height - pad - (height - 2 * pad) * min(v, 101) / 101  # noqa: E731
    steps, last = [], None
    for t, v in points:
        if last is not None:
            steps.append(f"{x(t):.1f},{y(last):.1f}")
        steps.append(f"{x(t):.1f},{y(v):.1f}")
        last = v
    if last is not None:
        steps.append(f"{x(t_end):.1f},{y(last):.1f}")
    path.write_text(
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'font-family="sans-serif" font-size="10">\n'
        f'<rect width="{width}" height="{height}" fill="white"/>\n'
        f'<line x1="{pad}" y1="{y(0):.1f}" x2="{width - pad}" y2="{y(0):.1f}" stroke="black"/>\n'
        f'<line x1="{pad}" y1="{y(0):.1f}" x2="{pad}" y2="{y(101):.1f}" stroke="black"/>\n'
        f'<text x="2" y="{y(100) + 3:.1f}">100</text><text x="8" y="{y(0) + 3:.1f}">0</text>\n'
        f'<text x="{width - pad - 40}" y="{height - 8}">{t_end:.1f} s</text>\n'
        f'<text x="{pad}" y="14">/tmp/update_rate.log over time</text>\n'
        f'<polyline fill="none" stroke="#1f5fbf" stroke-width="2" points="{" ".join(steps)}"/>\n'
        "</svg>\n")


def report(info, imgs, words, board, installed, res, t_boot, key, svg_path) -> None:
    d = res.dir
    layout = LAYOUTS[key]
    t0 = float(read(d, "t0").strip() or 0)
    log = read(d, "update.log")
    before, after = sums(read(d, "before")), sums(read(d, "after"))
    wrote, times = written(log, key), writer_times(read(d, "writers"), t0, key)
    rc = read(d, "rc").strip()
    result = read(d, "result").strip()

    rows = []
    verdicts: dict[str, list[str]] = {"read back as packaged": [], "read back DIFFERENT": [],
                                       "not written": []}
    for n, name in layout["partitions"].items():
        changed = before.get(n) != after.get(n)
        line = f"   /dev/mtd{n} {name:8} {'CHANGED' if changed else 'unchanged':9}"
        line += f" written {wrote[n]:>9} B" if n in wrote else f" written {'-':>9}  "
        if n in times:
            first, last = times[n]
            line += f" {last - first + 0.1:5.1f} s"
        else:
            line += f" {'-':>5}  "
        img = imgs.get(n)
        if img:
            p = d / f"mtd{n}.read"
            got = zlib.crc32(p.read_bytes()) if p.exists() else None
            line += f"  image {img['kind']} ({img['length']} bytes) CRC32 {img['crc']:08x}"
            if not changed:
                line += ", not written"
                verdicts["not written"].append(img["kind"])
            elif got is None:
                line += ", not read back"
            else:
                same = got == img["crc"]
                line += f", read back {got:08x}: {'matches' if same else 'DIFFERS'}"
                verdicts["read back as packaged" if same else "read back DIFFERENT"].append(
                    img["kind"])
        rows.append(line)
    changed_any = any(before.get(n) != after.get(n) for n in layout["partitions"])
    if not changed_any:
        verdict = "no partition changed"
    else:
        verdict = "; ".join(f"{k}: {', '.join(v)}" for k, v in verdicts.items() if v)
        others = [f"mtd{n}" for n in layout["partitions"]
                  if n not in imgs and before.get(n) != after.get(n)]
        if others:
            verdict += f"; changed without an image: {', '.join(others)}"

    print(f"== summary: {verdict}; exit status "
          f"{rc if rc else '(none: ended by the reset)'}; result {result or '(no file)'}; "
          f"virtual device {t_boot:.0f} s")
    print(f"== layout key {key} on {layout['chip']}; for each partition the bytes the tool's "
          "writers were told to write and the time they ran")
    print("== partitions")
    for line in rows:
        print(line)
    print("== reboot")
    if res.signals:
        stamps = []
        for sig in res.signals:
            parts = sig.split()
            try:
                stamps.append(f"{float(parts[-1]) - t0:.1f} s")
            except (ValueError, IndexError):
                stamps.append(sig)
        print(f"   the tool asked for a reboot: SIGTERM to PID 1 ({len(res.signals)}x, at "
              f"{', '.join(stamps)})")
    else:
        print("   no reboot request (no SIGTERM to PID 1)")

    print("== details")
    print(f"== package {info['file']}: {info['size']} bytes, inner {info['inner_version']!r}, "
          f"public {info['pub_version']!r}, boards {', '.join(info['boards']) or '(none)'}")
    crc = "matches" if info["crc_ok"] else (f"MISMATCH (stored {info['stored_crc']}, "
                                            f"computed {info['computed_crc']})")
    print(f"   payload CRC {crc}; problems: {', '.join(info['problems']) or 'none'}")
    print(f"== device: board {board!r}, installed {installed!r}, layout key {key} on "
          f"{layout['chip']}")
    print(f"== update {' '.join(words)}")
    print(f"   exit status: {rc if rc else '(none: ended by the reset)'}")
    print("== console")
    print(fold(read(d, "console")).rstrip() or "(nothing)")
    print("== update log (/var/log/update.log)")
    print(fold(log).rstrip() or "(no log)")
    print("== progress (/tmp/update_rate.log; seconds since the command started)")
    points = []
    for line in read(d, "progress").splitlines():
        t, _, v = line.partition(" ")
        print(f"   {float(t) - t0:7.2f} s  {v}")
        if v.isdigit():
            points.append((float(t) - t0, int(v)))
    final = read(d, "rate_final").strip()
    print(f"   final: {final or '(no file)'}")
    if svg_path is not None:
        svg(points, svg_path)
        print(f"   picture: {svg_path}")


def main() -> int:
    opts, package, words = parse(sys.argv[1:])
    key = opts["key"]
    update = BUILD / "src" / "update"
    update_nor = Path(os.environ.get("UPDATE_NOR_BUILD_DIR", REPO / "build-nor")).resolve() / \
        "src" / "update"
    fwpack = BUILD / "tools" / "fwpack" / "fwpack"
    for p in (update, fwpack) + ((update_nor,) if key == 4 else ()):
        if not p.exists():
            print(f"rehearse: {p} is not built (bash devkit/setup)", file=sys.stderr)
            return 3
    if not package.is_file():
        usage(f"{package} is not a file")
    info = package_info(fwpack, package, key)
    imgs = images(info, package, LAYOUTS[key])
    board = opts["board"] or (info["boards"][0] if info["boards"] else "N9000")
    installed = opts["installed"] or one_step_older(info["pub_version"] or "B0000")

    cache = Path(os.environ.get("VM_CACHE_DIR", REPO / "build" / "vm"))
    kernel = cache / "kernel"
    subprocess.run([str(REPO / "devkit/vm/fetch-kernel.sh"), str(kernel)], check=True,
                   stdout=subprocess.DEVNULL)
    rootfs = subprocess.run(["bash", str(REPO / "devkit/mkrootfs.sh"), str(BUILD / "rootfs")],
                            check=True, capture_output=True, text=True).stdout.strip()
    rootfs = rootfs.splitlines()[-1]
    work = Path(tempfile.mkdtemp(prefix="rehearse-"))
    initramfs = work / "initramfs.cpio.gz"
    subprocess.run(["/usr/bin/python3", str(REPO / "devkit/vm/mkinitramfs.py"), "--kernel",
                    str(kernel), "--out", str(initramfs), "--rootfs", rootfs, "--update",
                    str(update)] + (["--update-nor", str(update_nor)] if key == 4 else []),
                   check=True, stdout=subprocess.DEVNULL)
    dev = VirtualDevice(kernel, initramfs, workdir=work, has_update=True,
                        has_update_nor=key == 4)
    sc = scenario(words, board, installed, imgs, opts["bad"], key)
    sc.files = {"Program.bin": package.resolve()}
    signature = Path(opts["signature"]) if opts["signature"] else \
        package.with_name(package.name + ".minisig")
    if opts["signature"] and not signature.is_file():
        usage(f"{signature} is not a file")
    if signature.is_file():
        sc.files["Program.bin.minisig"] = signature.resolve()
        print(f"rehearse: signature {signature} placed beside the package")
    try:
        res = dev.run([sc])["rehearse"]
    except VmError as e:
        print(f"rehearse: {e}", file=sys.stderr)
        return 3
    if res.setup_rc != 0 or res.after_rc not in (None, 0):
        print(f"rehearse: the virtual device's set-up failed\n{res.describe()}", file=sys.stderr)
        return 3
    svg_path = Path(opts["svg"]).resolve() if opts["svg"] else None
    report(info, imgs, words, board, installed, res, dev.last_boot_seconds, key, svg_path)
    if opts["keep"]:
        print(f"(share kept in {work})")
    else:
        subprocess.run(["rm", "-rf", str(work)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
