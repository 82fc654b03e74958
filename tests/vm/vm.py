"""The virtual device: QEMU (TCG) with Debian's kernel and real MTD from nandsim and mtdram.

One boot runs many scenarios, one after the other, each on a fresh /tmp and /var and a freshly
loaded flash chip (the chip's module is unloaded after every scenario, so bad blocks, weak
blocks and contents never leak into the next one). Results and files come back over a 9p share.

API
---
``Nand(bad=None, weak_erase=None, weak_program=None, parts=LAYOUT0_PARTS, bch=None)``
    A 128 MiB nandsim chip (2048-byte pages, 64-byte OOB, 1024 blocks of 128 KiB).
    With the default ``parts`` the devices are those of flash layout key 0:

    ======  =========  ======  =========================================
    device  name       blocks  note
    ======  =========  ======  =========================================
    mtd0    (filler)   1       keeps the numbering of the device
    mtd1    uboot      6
    mtd2    env        4       primary boot environment (512 KiB)
    mtd3    config     64
    mtd4    kernel     64
    mtd5    program    836
    mtd6    ActiveX    40
    mtd7    backenv    1       backup boot environment (128 KiB)
    mtd8    (rest)     8
    ======  =========  ======  =========================================

    Sizes are the partition table's; the chip order is the device numbering (nandsim lays its
    partitions end to end), so physical offsets differ from the device's, which nothing on a
    NAND board depends on. ``parts`` may be any list of sizes in erase blocks (``mtd0`` first;
    the rest of the chip becomes one more device).
    ``bad={"/dev/mtd4": [2, 5]}`` marks blocks bad (indexes within the partition);
    ``weak_erase={"/dev/mtd4": {3: 1}}`` lets block 3 of mtd4 take 1 erase, the next fails
    with EIO; ``weak_program={"/dev/mtd4": {130: 0}}`` makes the first program of page 130 of
    mtd4 fail; ``grave={"/dev/mtd5": {70: 0}}`` makes every read of page 70 of mtd5 after
    the first 0 return corrupted data (nandsim's ``gravepages``); ``bitflips=N`` flips up to N
    random bits in about one page read in 1024 (also while the chip is scanned for bad blocks
    at load); ``delays=True`` switches on the data-sheet timings (``do_delays=1``).
    ``Nand.block(dev, i)`` gives the chip's block number of a partition's block.

``Nor(size_kib=8192, erase_kib=64, parts=())``
    An mtdram device as /dev/mtd0 (whole chip; the NOR writer goes through it) and, for each
    ``(name, offset, size)`` of ``parts``, a partition mtd1, mtd2, ... in that order
    (``parts=NOR_KEY4_PARTS``: uboot, env, config, kernel, program of board key 4). mtdram
    checks the ioctls but not NOR programming rules; it answers EOPNOTSUPP to MEMUNLOCK and
    never reports a bad block.

``Scenario(name, script, flash=None, files=None, after="", timeout=120)``
    ``script`` is a ``sh`` script run in /tmp with the helpers of devkit/vm/vmtest.sh loaded
    (``dump DEV FILE``, ``to_share FILE DEST`` (a copy onto the share in large writes: a
    large file copied with ``cp`` or ``cat`` crawls), ``fill DEV [CHAR]``,
    ``tftpd_start DIR``, ``reset_on_term``, ``power_cut_after SECONDS``,
    ``fake_proc board_type=... uboot_rev=...``, ``proc_mirror`` (after fake_proc: processes
    started later get their /proc entries too), ``device_applets`` (busybox's own pidof and
    killall first on PATH instead of the stand-ins, for benchmarks), ``device_shell``
    (/bin/sh is busybox's shell for the scenario, as on the device; benchmarks), ``wait_dev``,
    ``part_add``, ``phram_load`` (a flash kept in a host file, powercut.py)). ``$IN`` holds
    ``files`` (name -> bytes, str or a host Path); whatever the script writes to ``$OUT``
    comes back. ``after`` runs once the script has ended (also when it was ended by the
    emulated reset or a power cut) and every process it left has been ended, with the flash
    still loaded: the place to dump flash.
    In the guest: the device sandbox's rootfs (devkit/mkrootfs.sh: dash as /bin/sh, the
    recording stand-ins of loadtools, flash_tool, daemon, core, reboot, pidof and killall
    looking at /realproc, /standin/exit/NAME for their exit codes) with real flash tools on
    top: /usr/bin/update is the build under test (board key 0), /usr/bin/update-nor the
    board-key-4 build when one was given (and /usr/bin/update-key1, /usr/bin/update-key6
    the builds of those board keys), /bin/busybox sends ``flashcp`` and
    ``flash_eraseall`` to /usr/bin/update (the device's busybox has these applets), mtd-utils
    is on PATH (its nandwrite as /usr/lib/mtd-utils/nandwrite; /usr/sbin/nandwrite and
    /usr/sbin/nandwrite_mboot are the device's command lines on top of it, ubiupdatevol is
    mtd-utils' own), fw_printenv, fw_setenv and mkenvimage are there, and ``tftpd_start DIR``
    serves DIR on port 69 (tftp 127.0.0.1 reaches it). The guest has only its loopback.
    A SIGTERM to PID 1 (the device's reboot request) is recorded in ``Result.signals``; after
    ``reset_on_term`` it also ends the scenario's processes at once.

``VirtualDevice(kernel_dir, initramfs).run(scenarios, vms=1) -> {name: Result}``
    Boots ``vms`` virtual devices in parallel (one host core each, at most half the host's
    cores; about 3 s to the first scenario), the scenarios dealt out among them in turn. Raises ``VmError`` (with the
    console's tail) when a boot breaks down; a failing scenario is only a Result.

``Result``: ``name``, ``rc`` (exit status of the script; None when setup failed),
    ``setup_rc``, ``after_rc``, ``stdout``, ``stderr``, ``signals`` (one entry per SIGTERM to
    PID 1), ``reset`` (the emulated reset ended the script), ``power_cut`` (so did a
    ``power_cut_after``), ``killed`` (every process the guest init ended, ``(cause, pid,
    comm, argv)`` in order; cause ``reset``, ``power_cut``, ``after`` (before the
    after-script) or ``end``), ``cut(prog, cause)`` (the processes of ``prog``, by comm or
    argv[0]'s name, that cause ended: the proof that a cut hit), ``calls`` (the recording
    stand-ins' calls, ``[(tool, argv), ...]`` in order), ``seconds`` (guest time the scenario
    took, setup to teardown), ``dir`` (host Path of ``$OUT``),
    ``file(name) -> bytes``, ``text(name) -> str``, ``ok`` and ``describe()`` (for assertion
    messages).

``boot_args``, ``run_qemu`` and ``broke_down`` are what a device with other boots overrides
(powercut.py: flash in host files, the power cut by the host).

``build_device(workdir)`` unpacks the kernel (cached in build/vm/kernel), builds the rootfs
and the initramfs with the update builds of $UPDATE_BUILD_DIR (default build/),
$UPDATE_NOR_BUILD_DIR (default build-nor/, board key 4), $UPDATE_KEY1_BUILD_DIR (build-key1/)
and $UPDATE_KEY6_BUILD_DIR (build-key6/) and returns the VirtualDevice (``has_update``,
``has_update_nor``, ``has_update_key1``, ``has_update_key6``: which of them it carries).
The tests use the ``vm`` fixture of conftest.py, a session-wide ``build_device``.
"""
from __future__ import annotations

import os
import re
import shutil
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

BLOCK = 128 * 1024
PAGE = 2048
PAGES_PER_BLOCK = BLOCK // PAGE
CHIP_BLOCKS = 1024
LAYOUT0_PARTS = (1, 6, 4, 64, 64, 836, 40, 1)
# The 8 MiB NOR chip of board key 4 (64 KiB blocks) as mtd1 to mtd5 on top of mtd0.
NOR_KEY4_PARTS = (("uboot", 0x0, 0x40000), ("env", 0x40000, 0x10000),
                  ("config", 0x100000, 0x80000), ("kernel", 0x180000, 0x280000),
                  ("program", 0x400000, 0x400000))


REPO = Path(__file__).resolve().parents[2]


class VmError(RuntimeError):
    pass


def build_dir(var, default):
    return Path(os.environ.get(var, REPO / default)).resolve()


def build_device(workdir) -> "VirtualDevice":
    cache = Path(os.environ.get("VM_CACHE_DIR", REPO / "build" / "vm"))
    kernel = cache / "kernel"
    subprocess.run([str(REPO / "devkit/vm/fetch-kernel.sh"), str(kernel)], check=True,
                   stdout=subprocess.DEVNULL)
    build = build_dir("UPDATE_BUILD_DIR", "build")
    update = build / "src" / "update"
    update_nor = build_dir("UPDATE_NOR_BUILD_DIR", "build-nor") / "src" / "update"
    rootfs = subprocess.run(["bash", str(REPO / "devkit/mkrootfs.sh"), str(build / "rootfs")],
                            check=True, capture_output=True, text=True).stdout.strip()
    initramfs = Path(workdir) / "initramfs.cpio.gz"
    cmd = ["/usr/bin/python3", str(REPO / "devkit/vm/mkinitramfs.py"), "--kernel", str(kernel),
           "--out", str(initramfs), "--rootfs", rootfs]
    if update.exists():
        cmd += ["--update", str(update)]
    if update_nor.exists():
        cmd += ["--update-nor", str(update_nor)]
    keyed = {k: build_dir(f"UPDATE_KEY{k}_BUILD_DIR", f"build-key{k}") / "src" / "update"
             for k in (1, 6)}
    for k, prog in keyed.items():
        if prog.exists():
            cmd += [f"--update-key{k}", str(prog)]
    subprocess.run(cmd, check=True)
    device = VirtualDevice(kernel, initramfs, workdir=workdir, has_update=update.exists(),
                           has_update_nor=update_nor.exists())
    device.has_update_key1 = keyed[1].exists()
    device.has_update_key6 = keyed[6].exists()
    return device


def _dev_index(dev: str) -> int:
    m = re.fullmatch(r"(?:/dev/)?mtd(\d+)", dev)
    if not m:
        raise ValueError(f"not an MTD device: {dev}")
    return int(m.group(1))


@dataclass
class Nand:
    bad: dict | None = None
    weak_erase: dict | None = None
    weak_program: dict | None = None
    parts: tuple = LAYOUT0_PARTS
    bch: int | None = None
    grave: dict | None = None
    bitflips: int | None = None
    delays: bool = False

    def first_block(self, dev: str) -> int:
        i = _dev_index(dev)
        if i > len(self.parts):
            raise ValueError(f"{dev} is not a partition of this chip")
        return sum(self.parts[:i])

    def blocks(self, dev: str) -> int:
        i = _dev_index(dev)
        return self.parts[i] if i < len(self.parts) else CHIP_BLOCKS - sum(self.parts)

    def block(self, dev: str, i: int) -> int:
        if not 0 <= i < self.blocks(dev):
            raise ValueError(f"block {i} is outside {dev}")
        return self.first_block(dev) + i

    def setup(self) -> str:
        params = []
        if self.bad:
            params.append("badblocks=" + ",".join(
                str(self.block(d, i)) for d, idx in self.bad.items() for i in idx))
        if self.weak_erase:
            params.append("weakblocks=" + ",".join(
                f"{self.block(d, i)}:{n}" for d, m in self.weak_erase.items()
                for i, n in m.items()))
        if self.weak_program:
            items = []
            for d, m in self.weak_program.items():
                for page, n in m.items():
                    self.block(d, page // PAGES_PER_BLOCK)
                    items.append(f"{self.first_block(d) * PAGES_PER_BLOCK + page}:{n}")
            params.append("weakpages=" + ",".join(items))
        if self.grave:
            items = []
            for d, m in self.grave.items():
                for page, n in m.items():
                    self.block(d, page // PAGES_PER_BLOCK)
                    items.append(f"{self.first_block(d) * PAGES_PER_BLOCK + page}:{n}")
            params.append("gravepages=" + ",".join(items))
        if self.bitflips:
            params.append(f"bitflips={self.bitflips}")
        if self.delays:
            params.append("do_delays=1")
        if self.bch:
            params.append(f"bch={self.bch}")
        if sum(self.parts) > CHIP_BLOCKS:
            raise ValueError("partitions exceed the chip")
        last = len(self.parts) - (1 if sum(self.parts) == CHIP_BLOCKS else 0)
        if self.parts:
            params.append("parts=" + ",".join(str(p) for p in self.parts))
        return f"nand_load {' '.join(params)}\nwait_dev /dev/mtd{last}\n"


@dataclass
class Nor:
    size_kib: int = 8192
    erase_kib: int = 64
    parts: tuple = ()

    def setup(self) -> str:
        lines = [f"nor_load {self.size_kib} {self.erase_kib}"]
        lines += [f"part_add {name} {offset:#x} {size:#x}" for name, offset, size in self.parts]
        return "\n".join(lines) + "\n"


@dataclass
class Scenario:
    name: str
    script: str
    flash: Nand | Nor | None = None
    files: dict | None = None
    after: str = ""
    timeout: int = 120

    def __post_init__(self):
        if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9_.-]*", self.name):
            raise ValueError(f"scenario name {self.name!r} is not a plain file name")


@dataclass
class Result:
    name: str
    dir: Path
    setup_rc: int | None
    rc: int | None
    after_rc: int | None
    stdout: str
    stderr: str
    setup_out: str
    after_out: str
    signals: list = field(default_factory=list)
    reset: bool = False
    power_cut: bool = False
    calls: list = field(default_factory=list)
    seconds: float | None = None
    killed: list = field(default_factory=list)

    def cut(self, prog: str, cause: str) -> list:
        """The processes of ``prog`` that ``cause`` ended (empty: the cut missed them)."""
        return [k for k in self.killed if k[0] == cause
                and prog in (k[2], Path(k[3][0]).name if k[3] else "")]

    @property
    def ok(self) -> bool:
        return (self.setup_rc == 0 and (self.rc == 0 or self.reset or self.power_cut)
                and self.after_rc in (None, 0))

    def path(self, name: str) -> Path:
        return self.dir / name

    def file(self, name: str) -> bytes:
        return (self.dir / name).read_bytes()

    def text(self, name: str) -> str:
        return (self.dir / name).read_bytes().decode(errors="replace")

    def describe(self) -> str:
        return (f"scenario {self.name}: setup_rc={self.setup_rc} rc={self.rc} "
                f"after_rc={self.after_rc} reset={self.reset} power_cut={self.power_cut}\n"
                f"--- killed\n{self.killed}\n"
                f"--- setup\n{self.setup_out[-2000:]}\n--- stdout\n{self.stdout[-3000:]}\n"
                f"--- stderr\n{self.stderr[-3000:]}\n--- after\n{self.after_out[-2000:]}")


def _read(p: Path) -> str:
    try:
        return p.read_bytes().decode(errors="replace")
    except FileNotFoundError:
        return ""


def _calls(d: Path) -> list:
    """The device sandbox stand-ins' records: [(tool name, [argv...]), ...] in call order."""
    if not d.is_dir():
        return []
    recs = []
    for f in d.glob("*.argv"):
        seq, name = f.name[:-len(".argv")].split(".", 1)
        recs.append((int(seq), name, f.read_bytes().split(b"\0")[:-1]))
    return [(name, [a.decode(errors="replace") for a in argv]) for _, name, argv in sorted(recs)]


def _killed(p: Path) -> list:
    """The guest init's kill records: [(cause, pid, comm, [argv...]), ...]."""
    recs = []
    for line in _read(p).splitlines():
        words = line.split()
        if len(words) >= 3:
            recs.append((words[0], int(words[1]), words[2], words[3:]))
    return recs


def _seconds(v: Path):
    try:
        return float(_read(v / "end")) - float(_read(v / "start"))
    except ValueError:
        return None


def _read_int(p: Path):
    s = _read(p).strip()
    return int(s) if s else None


class VirtualDevice:
    def __init__(self, kernel_dir, initramfs, memory="1G", qemu="qemu-system-x86_64",
                 workdir=None, has_update=False, has_update_nor=False):
        kernel_dir = Path(kernel_dir)
        kver = (kernel_dir / "KVER").read_text().strip()
        self.kernel = kernel_dir / "boot" / f"vmlinuz-{kver}"
        self.initramfs = Path(initramfs)
        self.memory = memory
        self.qemu = qemu
        self.workdir = Path(workdir) if workdir else Path(os.environ.get("TMPDIR", "/tmp"))
        self.has_update = has_update
        self.has_update_nor = has_update_nor
        self.has_update_key1 = False
        self.has_update_key6 = False
        self._count = 0
        self._lock = threading.Lock()

    def _share(self, scenarios) -> Path:
        with self._lock:
            self._count += 1
            share = self.workdir / f"vm{self._count}-{os.getpid()}"
        if share.exists():
            shutil.rmtree(share)
        (share / "results").mkdir(parents=True)
        sdir = share / "scenarios"
        sdir.mkdir()
        for sc in scenarios:
            d = sdir / sc.name
            (d / "in").mkdir(parents=True)
            (d / "setup.sh").write_text(sc.flash.setup() if sc.flash else "")
            (d / "script.sh").write_text(sc.script)
            (d / "after.sh").write_text(sc.after)
            (d / "timeout").write_text(f"{sc.timeout}\n")
            for fname, content in (sc.files or {}).items():
                dst = d / "in" / fname
                dst.parent.mkdir(parents=True, exist_ok=True)
                if isinstance(content, Path):
                    shutil.copyfile(content, dst)
                elif isinstance(content, str):
                    dst.write_text(content)
                else:
                    dst.write_bytes(content)
        (sdir / "order").write_text("".join(sc.name + "\n" for sc in scenarios))
        return share

    def _boot(self, scenarios, results: dict, errors: list):
        share = self._share(scenarios)
        console = share / "console.log"
        cmd = [self.qemu, "-accel", "tcg", "-m", self.memory, "-nographic", "-no-reboot",
               "-nic", "none", "-kernel", str(self.kernel), "-initrd", str(self.initramfs),
               "-append", "console=ttyS0 quiet panic=-1",
               "-virtfs", f"local,path={share},mount_tag=host0,security_model=none,id=host0",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        cmd += self.boot_args(share, scenarios)
        limit = 60 + sum(sc.timeout + 5 for sc in scenarios) * 2
        start = time.monotonic()
        with open(console, "wb") as log:
            rc = self.run_qemu(cmd, log, limit, share)
        self.last_boot_seconds = time.monotonic() - start
        res = share / "results"
        if self.broke_down(rc, share):
            tail = _read(console)[-4000:]
            errors.append(VmError(f"virtual device broke down (qemu exit {rc}); "
                                  f"share {share}\n{tail}"))
        for sc in scenarios:
            v = res / ".vm" / sc.name  # the guest init's own records of the scenario
            results[sc.name] = Result(
                name=sc.name, dir=res / sc.name, setup_rc=_read_int(v / "setup_rc"),
                rc=_read_int(v / "rc"), after_rc=_read_int(v / "after_rc"),
                stdout=_read(v / "stdout"), stderr=_read(v / "stderr"),
                setup_out=_read(v / "setup.out"), after_out=_read(v / "after.out"),
                signals=_read(v / "pid1_signals").split("\n")[:-1],
                reset=(v / "reset").exists(), power_cut=(v / "power_cut").exists(),
                calls=_calls(v / "calls"), killed=_killed(v / "killed"),
                seconds=_seconds(v))

    # A device whose boots differ (its flash in a host file, its power cut by the host)
    # overrides these three.
    def boot_args(self, share: Path, scenarios) -> list:
        """More QEMU arguments for the boot of these scenarios."""
        return []

    def run_qemu(self, cmd, log, limit, share: Path):
        """QEMU's exit status; None when it ran past the limit."""
        try:
            return subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=subprocess.STDOUT, timeout=limit).returncode
        except subprocess.TimeoutExpired:
            return None

    def broke_down(self, rc, share: Path) -> bool:
        return rc not in (1, 3) or not (share / "results" / ".done").exists()

    def run(self, scenarios, vms=1) -> dict:
        names = [sc.name for sc in scenarios]
        if len(set(names)) != len(names):
            raise ValueError("scenario names must be unique")
        # one emulated device per host core at most: a starved guest runs into its
        # scenarios' time limits; tests/vm runs files side by side, so half the cores this
        # process may run on (a machine pinned with taskset has fewer than it has in all)
        vms = max(1, min(vms, len(os.sched_getaffinity(0)) // 2))
        groups = [g for g in (scenarios[i::vms] for i in range(vms)) if g]
        results: dict = {}
        errors: list = []
        threads = [threading.Thread(target=self._boot, args=(g, results, errors))
                   for g in groups]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        return results
