"""Real power cuts of the virtual device: its flash lives in a host file that outlives the
machine, and the host kills QEMU with SIGKILL while the tool is frozen at a chosen event.

The flash: QEMU backs the memory window (BAR 2) of an ivshmem-plain PCI device with a shared
host file, and the guest's phram driver makes that window an MTD device (``phram_load`` of
devkit/vm/vmtest.sh). Every store of the guest lands in the file at once, so a SIGKILL of QEMU
loses nothing that was written and finishes nothing that was not: the next boot with the same
file finds the flash exactly as the cut left it. The device is NOR-like (64 KiB erase blocks,
a write without erase overwrites, no bad blocks, no ECC) and is split into a board's
partitions with ``part_add``. (block2mtd over a virtio disk cannot model a cut: its writes
wait in the guest's page cache. nandsim keeps nothing across a reboot.)

The event: the tool runs under strace, which counts the calls of one syscall that reach the
given devices (``-P``, one count per process) and at the Nth sends the tool SIGSTOP
(``-e inject=SYSCALL[:error=EIO]:signal=SIGSTOP:when=N``). With ``done=False`` the call is
replaced by a failing one before it touches the device, so nothing of it is done; with
``done=True`` it completes. The stopped tool never runs again: the guest copies strace's
record to the share and leaves a mark there, the host sees the mark and kills QEMU. Nothing
depends on the speed of the host.

API
---
``FlashFile(path, parts)``: the flash of one device, a host file of ``FLASH_SIZE`` bytes;
    ``parts`` are ``(name, offset, size)`` partitions made mtd1, mtd2, ... over the whole
    chip mtd0. ``read(offset, size)``, ``part(name)``, ``write(offset, data)`` on the host.
``Event(syscall, n, devices, done=False)``: the cut point; ``label`` names it.
``cut_scenario(name, flash, event, prepare, command, files)`` and
``run_scenario(name, flash, prepare, command, files)``: a run that is cut, and one that runs
    to its end (the repair); ``command`` is run with ``in_device`` (below) in front.
``PowerCutDevice(vm).cut_and_repair(cuts, repairs_of, vms)``: boots every cut scenario in a
    machine of its own (at most ``vms`` at a time), keeps a copy of each flash file as the cut
    left it (``Cut.image``), then boots the repairs, several flash files to a machine, each
    with the flash its cut left. Returns ``{name: Cut}``.
``Cut``: ``killed`` (the host cut the power while the tool was stopped at the event),
    ``missed`` (the tool ran to its end without reaching the event), ``trace`` (strace's
    record up to the stop), ``stopped_call`` (its line of the call that was cut), ``image``
    (a FlashFile of the flash as the cut left it), ``flash`` (the device's own, as the repair
    left it), ``repair`` (the Result of the repair run)
    and ``seconds`` (wall time of the cut's boot and of the repair's boot, shared among its
    runs).
"""
from __future__ import annotations

import concurrent.futures
import os
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

from vm import Scenario, VirtualDevice, VmError

FLASH_SIZE = 16 * 1024 * 1024
ERASE_SIZE = 64 * 1024
FIRST_SLOT = 0x10         # PCI slots of the flash windows: 0x10, 0x11, ...
REPAIRS_PER_BOOT = 8

# The device's own kernel entries, in a /proc of their own (as fake_proc of vmtest.sh builds
# it, but beside the real one): the tool sees it as /proc inside a mount namespace, while
# strace, outside, names a descriptor's device through the real /proc/PID/fd, which a faked
# /proc would hide for every process started after it. Built before the traced run: its
# hundred links cost a traced run many seconds.
DEVICE_PROC = r"""mkdir -p /tmp/.proc && mount -t tmpfs fakeproc /tmp/.proc
for e in /realproc/*; do ln -s "$e" "/tmp/.proc/${e#/realproc/}"; done
rm -f /tmp/.proc/cmdline
echo N9000 >/tmp/.proc/board_type
echo 2010.06 >/tmp/.proc/uboot_rev
echo 'console=ttyS0 root=/dev/mtdblock5' >/tmp/.proc/cmdline
"""
IN_DEVICE = ("unshare -m --propagation private "
             "sh -c 'mount --bind /tmp/.proc /proc && exec \"$@\"' in_device")

# The traced run in the background; the script waits for the stop (strace's record of it) or
# for the end of the run. After the mark the host kills the machine: nothing after it runs.
CUT_SCRIPT = r"""{prepare}
( {command} >$OUT/out 2>&1; echo $? >/tmp/.tool_rc ) </dev/null &
while [ ! -e /tmp/.tool_rc ]; do
    if grep -q -e '--- stopped by SIGSTOP ---' /tmp/.trace 2>/dev/null; then
        cp /tmp/.trace $OUT/trace && cut -d' ' -f1 /proc/uptime >$OUT/stopped
        sleep 1000
    fi
    sleep 0.05
done
cp /tmp/.trace $OUT/trace
cp /tmp/.tool_rc $OUT/missed
"""

RUN_SCRIPT = r"""{prepare}
{command} >$OUT/out 2>&1
echo $? >$OUT/rc
"""


@dataclass
class FlashFile:
    path: Path
    parts: tuple = ()
    slot: int = FIRST_SLOT

    def create(self, fill: bytes = b"\xff"):
        self.path.write_bytes(fill * FLASH_SIZE)

    def setup(self) -> str:
        lines = [f"phram_load {self.slot:02x} {FLASH_SIZE} {ERASE_SIZE}"]
        lines += [f"part_add {name} {offset:#x} {size:#x}" for name, offset, size in self.parts]
        return "\n".join(lines) + "\n"

    def qemu_args(self, ident: str) -> list:
        return ["-object", f"memory-backend-file,id={ident},share=on,mem-path={self.path},"
                f"size={FLASH_SIZE}",
                "-device", f"ivshmem-plain,memdev={ident},addr={self.slot:#x}"]

    def span(self, name: str) -> tuple:
        for part, offset, size in self.parts:
            if part == name:
                return offset, size
        raise KeyError(name)

    def read(self, offset: int, size: int) -> bytes:
        with open(self.path, "rb") as f:
            f.seek(offset)
            return f.read(size)

    def write(self, offset: int, data: bytes):
        with open(self.path, "r+b") as f:
            f.seek(offset)
            f.write(data)

    def part(self, name: str) -> bytes:
        return self.read(*self.span(name))


@dataclass(frozen=True)
class Event:
    """The nth call of `syscall` that reaches one of `devices` (counted per process)."""
    syscall: str
    n: int
    devices: tuple
    done: bool = False

    @property
    def label(self) -> str:
        return f"{'after' if self.done else 'before'} {self.syscall} #{self.n}"

    def strace(self) -> str:
        fault = "" if self.done else "error=EIO:"
        paths = " ".join(f"-P {d}" for d in self.devices)
        return (f"strace -f -y -o /tmp/.trace {paths} -e trace=ioctl,write "
                f"-e inject={self.syscall}:{fault}signal=SIGSTOP:when={self.n}")


def cut_scenario(name, flash, event, prepare, command, files=None, feed=""):
    """`feed` is put in front of the traced run (an operator's answer: "printf 'y\\r' |")."""
    cmd = f"{feed} {event.strace()} {IN_DEVICE} {command}"
    script = DEVICE_PROC + CUT_SCRIPT.format(prepare=prepare, command=cmd)
    return Scenario(name, script, flash=flash, files=files, timeout=120)


def run_scenario(name, flash, prepare, command, files=None, feed=""):
    cmd = f"{feed} {IN_DEVICE} {command}"
    script = DEVICE_PROC + RUN_SCRIPT.format(prepare=prepare, command=cmd)
    return Scenario(name, script, flash=flash, files=files, timeout=120)


@dataclass
class Cut:
    name: str
    killed: bool
    missed: bool
    trace: str
    image: FlashFile
    flash: FlashFile
    result: object
    repair: object = None
    seconds: tuple = ()

    @property
    def stopped_call(self) -> str:
        """strace's line of the call the cut came at: the stopped process's last call."""
        lines = self.trace.splitlines()
        for i, line in enumerate(lines):
            pid, _, rest = line.partition(" ")
            if rest.lstrip().startswith("--- SIGSTOP "):
                calls = [c for c in lines[:i] if c.partition(" ")[0] == pid
                         and not c.partition(" ")[2].lstrip().startswith(("---", "+++"))]
                return calls[-1].partition(" ")[2].lstrip() if calls else ""
        return ""

    def describe(self) -> str:
        return (f"cut {self.name}: killed={self.killed} missed={self.missed}\n"
                f"--- stopped at\n{self.stopped_call}\n--- run\n"
                + self.result.describe()
                + ("\n--- repair\n" + self.repair.describe() if self.repair else ""))


def _read(p: Path) -> str:
    try:
        return p.read_bytes().decode(errors="replace")
    except FileNotFoundError:
        return ""


class PowerCutDevice(VirtualDevice):
    def __init__(self, vm: VirtualDevice):
        super().__init__(vm.kernel.parents[1], vm.initramfs, memory=vm.memory, qemu=vm.qemu,
                         workdir=vm.workdir, has_update=vm.has_update,
                         has_update_nor=vm.has_update_nor)

    def boot_args(self, share, scenarios) -> list:
        args = []
        for i, sc in enumerate(s for s in scenarios if isinstance(s.flash, FlashFile)):
            args += sc.flash.qemu_args(f"flash{i}")
        return args

    def run_qemu(self, cmd, log, limit, share):
        # The mark is an event, not a time: the tool is frozen until the power goes.
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT)
        end = time.monotonic() + limit
        while True:
            try:
                return proc.wait(timeout=0.02)
            except subprocess.TimeoutExpired:
                pass
            marks = list((share / "results").glob("*/stopped"))
            if marks or time.monotonic() > end:
                os.kill(proc.pid, signal.SIGKILL)
                rc = proc.wait()
                if marks:
                    (share / "power_cut").write_text(marks[0].parent.name + "\n")
                    return rc
                return None

    def broke_down(self, rc, share) -> bool:
        if (share / "power_cut").exists():
            return rc != -signal.SIGKILL
        return super().broke_down(rc, share)

    def _boot_timed(self, scenarios, results, errors, seconds):
        start = time.monotonic()
        local: dict = {}
        for i, sc in enumerate(scenarios):
            sc.flash.slot = FIRST_SLOT + i
        self._boot(scenarios, local, errors)
        wall = time.monotonic() - start
        for sc in scenarios:
            seconds[sc.name] = wall
        results.update(local)

    def _boots(self, groups, vms):
        results, errors, seconds = {}, [], {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=vms) as pool:
            for f in [pool.submit(self._boot_timed, g, results, errors, seconds)
                      for g in groups]:
                f.result()
        if errors:
            raise errors[0]
        return results, seconds

    def cut_and_repair(self, cuts, repairs_of, vms=1) -> dict:
        """`cuts`: cut scenarios, each with a FlashFile of its own; `repairs_of(name)`: the
        repair scenario of a cut (on the same FlashFile)."""
        # one machine per two cores this process may run on (taskset counts, as on CI)
        vms = max(1, min(vms, len(os.sched_getaffinity(0)) // 2))
        results, cut_seconds = self._boots([[sc] for sc in cuts], vms)
        out = {}
        for sc in cuts:
            r = results[sc.name]
            share = r.dir.parents[1]
            killed = _read(share / "power_cut").strip() == sc.name
            image = FlashFile(sc.flash.path.with_suffix(".cut"), sc.flash.parts)
            shutil.copyfile(sc.flash.path, image.path)
            out[sc.name] = Cut(sc.name, killed, (r.dir / "missed").exists(),
                               _read(r.dir / "trace"), image, sc.flash, r)
        repairs = [repairs_of(sc.name) for sc in cuts]
        boots = max(vms, -(-len(repairs) // REPAIRS_PER_BOOT))
        groups = [g for g in (repairs[i::boots] for i in range(boots)) if g]
        results, repair_seconds = self._boots(groups, vms)
        for sc, rep in zip(cuts, repairs):
            out[sc.name].repair = results[rep.name]
            out[sc.name].seconds = (cut_seconds[sc.name], repair_seconds[rep.name])
        return out


__all__ = ["FLASH_SIZE", "ERASE_SIZE", "FlashFile", "Event", "Cut", "PowerCutDevice",
           "cut_scenario", "run_scenario", "VmError"]
