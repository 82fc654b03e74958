"""Real power cuts on board key 4 (NOR): the whole virtual device loses its power at a chosen
event of an update, its flash kept in a host file (powercut.py); the next boot finds the
flash as the cut left it, and the tool's next run repairs the device.

- The install: kernel and program of a "-local" package, cut inside the kernel's erase, after
  it, halfway through the kernel's write and halfway through the program's write. The next
  run installs again and both partitions read back equal to the images.
- The boot environments, re-sealed by a boot-loader install, from each starting state (both
  copies valid, only the primary, only the backup, neither), cut with the first copy erased,
  with the first copy written, and with the second copy erased. After the cut one copy is
  still valid whenever one was at the start; after the next run both read back valid with
  U-Boot's fw_printenv and the boot loader is written.

The cuts fall between two calls of the tool (strace stops it at a call's entry or right after
it); a real cut can also fall inside one, leaving a block half-erased or a chunk half-written,
which is the same kind of damage to the same partition.

Every cut asserts that it happened: the host killed QEMU while the tool was stopped at the
event (strace's record names the call), and the flash differs both from the start and from
the state the repair run left.

What a device survives. A cut inside any erase or write of a partition that the next run
writes again whole (kernel, program, boot environment) is repaired by that run, provided the
device still boots into a system that can run it. A board with a single bank holds one copy
of each image: a cut inside the kernel's erase or write leaves its only kernel half-written,
and such a device no longer boots into its system; it needs its boot loader's recovery (a
kernel fetched by the boot loader), and these tests model the run that would follow. A cut
inside the boot loader's own write leaves a device that only an external programmer
recovers. The boot environments are kept twice, and the re-seal gives up one copy at a time,
so a cut at any point leaves the boot loader one valid copy when it had one.

What is covered where. Real power cuts of the whole machine cover the NOR layout (board key 4):
phram over a file-backed PCI window keeps its contents across the cut. A NAND chip (nandsim)
keeps nothing across a reboot, so NAND layouts are covered by cuts inside the guest (the tool's
processes killed at an event, the flash read back in the same boot; test_bootenv.py and the
install fault tests).
"""
import subprocess
import tempfile
import zlib
from pathlib import Path

import pytest

from powercut import Event, FlashFile, PowerCutDevice, cut_scenario, run_scenario
from test_bootenv import VARS, env_lines, envimage, spoiled
from test_bootenv_key4 import UBOOT, uboot_package
from test_partition_writer import NOR_KERNEL, NOR_PROGRAM, key4_package
from vm import NOR_KEY4_PARTS

# Images below major 22, P 15 re-seal over 512 KiB: the copies start sealed over 128 KiB,
# so every step of the re-seal changes the flash.
ENV_SIZE, OLD_SIZE = 0x80000, 0x20000
PARTS = (NOR_KEY4_PARTS[0], ("env", 0x40000, ENV_SIZE), *NOR_KEY4_PARTS[2:],
         ("spare", 0x800000, 0x10000), ("ActiveX", 0x810000, 0x100000),
         ("backenv", 0x910000, ENV_SIZE))
COPIES = {"mtd2": "env", "mtd8": "backenv"}
WHO = {"mtd2": "primary", "mtd8": "backup"}
FILL = b"U"
CHUNK = 8192  # the flashcp applet's write size
BLOCK = 0x10000

PREPARE = r"""mkdir -p /tmp/pkg /var/runtime/log && cp $IN/Program.bin /tmp/pkg/
printf 'PUB:BNV21P01\nINN:{inner}\nBUILD:2024-01-02 03:04:05\n' >/.version"""
INSTALL = "update-nor -local /tmp/pkg/ all -wait"
# "-loop": this run installs the boot loader itself and asks the operator first.
RESEAL = "update-nor -local /tmp/pkg/ uboot -loop -w"
CONFIRM = "printf 'y\\r' |"

MTD0 = ("/dev/mtd0",)
# The NOR writer runs one flashcp applet per image over the whole chip: its first ioctl
# reads the chip's geometry, then it erases block by block and writes 8 KiB at a time. strace
# counts each process's calls, so a count above the kernel's writes reaches into the program's.
KERNEL_WRITES = -(-len(NOR_KERNEL) // CHUNK)
PROGRAM_WRITES = -(-len(NOR_PROGRAM) // CHUNK)
KERNEL_HALF = KERNEL_WRITES // 2 + 1
PROGRAM_HALF = (KERNEL_WRITES + PROGRAM_WRITES) // 2 + 1
assert KERNEL_WRITES < PROGRAM_HALF <= PROGRAM_WRITES
INSTALL_EVENTS = {
    "kernel_erase": Event("ioctl", 3, MTD0),            # the kernel's second block erase
    "kernel_erased": Event("write", 1, MTD0),           # its blocks erased, nothing written
    "kernel_half": Event("write", KERNEL_HALF, MTD0),   # about half of the kernel written
    "program_half": Event("write", PROGRAM_HALF, MTD0), # the kernel done, half the program
}
ENV_DEVS = ("/dev/mtd2", "/dev/mtd8")
ENV_EVENTS = {
    "first_erased": Event("write", 1, ENV_DEVS),
    "first_written": Event("write", 1, ENV_DEVS, done=True),
    "second_erased": Event("write", 2, ENV_DEVS),
}
# (primary valid, backup valid, the copy re-sealed first: the one the boot loader can least
# rely on, the primary on a tie)
START_STATES = {
    "both": (True, True, "mtd2"),
    "primary_only": (True, False, "mtd8"),
    "backup_only": (False, True, "mtd2"),
    "neither": (False, False, "mtd2"),
}


def sealed(data: bytes, size: int) -> bool:
    return int.from_bytes(data[:4], "little") == zlib.crc32(data[4:size])


def valid(copy: bytes) -> bool:
    return sealed(copy, ENV_SIZE) or sealed(copy, OLD_SIZE)


def reseal(copy: bytes) -> bytes:
    return zlib.crc32(copy[4:ENV_SIZE]).to_bytes(4, "little") + copy[4:ENV_SIZE]


def start_copy(dev, is_valid):
    image = envimage(VARS[WHO[dev]], OLD_SIZE).ljust(ENV_SIZE, b"\xff")
    return image if is_valid else spoiled(image)


def printenv(copy: bytes):
    """U-Boot's own reader over one copy (it refuses RAM-type MTD devices; a file it reads)."""
    with tempfile.TemporaryDirectory() as d:
        Path(d, "env.bin").write_bytes(copy)
        Path(d, "fw_env.config").write_text(f"{d}/env.bin 0x0000 {ENV_SIZE:#x}\n")
        r = subprocess.run(["fw_printenv", "-c", f"{d}/fw_env.config"], capture_output=True,
                           text=True)
        return r.returncode, r.stdout + r.stderr


def env_of(flash, dev):
    return flash.part(COPIES[dev])


@pytest.fixture(scope="module")
def cuts(vm, tmp_path_factory):
    if not vm.has_update_nor:
        pytest.skip("no board-key-4 build (build-nor)")
    work = tmp_path_factory.mktemp("flash")
    install_pkg, uboot_pkg = key4_package(), uboot_package("BNV21P02")
    scenarios, repairs = [], {}

    def add(name, event, inner, command, feed, pkg, start):
        flash = FlashFile(work / f"{name}.img", PARTS)
        flash.create(FILL)
        for offset, data in start:
            flash.write(offset, data)
        prepare = PREPARE.replace("{inner}", inner)
        files = {"Program.bin": pkg}
        scenarios.append(cut_scenario(name, flash, event, prepare, command, files, feed))
        repairs[name] = run_scenario(f"{name}.repair", flash, prepare, command, files, feed)

    for name, event in INSTALL_EVENTS.items():
        add(f"install.{name}", event, "INNER_OLD", INSTALL, "", install_pkg, [])
    for state, (primary, backup, _) in START_STATES.items():
        start = [(flash_offset(dev), start_copy(dev, v))
                 for dev, v in (("mtd2", primary), ("mtd8", backup))]
        for name, event in ENV_EVENTS.items():
            add(f"env.{state}.{name}", event, "PLTMK520S114D07_X", RESEAL, CONFIRM, uboot_pkg,
                start)
    dev = PowerCutDevice(vm)
    out = dev.cut_and_repair(scenarios, lambda name: repairs[name], vms=4)
    for name, c in out.items():
        print(f"{name}: cut boot {c.seconds[0]:.1f} s, repair boot {c.seconds[1]:.1f} s "
              f"(repair run {c.repair.seconds} s guest)")
    return out


def flash_offset(dev):
    return next(o for n, o, _ in PARTS if n == COPIES[dev])


def assert_cut(c, words):
    """The host cut the power while the tool was stopped at the call named by `words`."""
    assert c.killed and not c.missed, c.describe()
    assert all(w in c.stopped_call for w in words), c.describe()
    assert c.result.rc is None, "the run ended before the power went: " + c.describe()


def image_blocks(image: bytes) -> int:
    return -(-len(image) // BLOCK)


def written(image, chunks, blocks):
    """What flashcp leaves over `blocks` erase blocks with `chunks` writes done."""
    done = image[:chunks * CHUNK]
    return done + b"\xff" * (blocks * BLOCK - len(done))


def install_cut_state(name):
    """(kernel partition, program partition) as the cut leaves them."""
    k_size = PARTS[3][2]
    p_size = PARTS[4][2]
    kb, pb = image_blocks(NOR_KERNEL), image_blocks(NOR_PROGRAM)
    untouched_k, untouched_p = FILL * k_size, FILL * p_size
    if name == "kernel_erase":
        return b"\xff" * BLOCK + untouched_k[BLOCK:], untouched_p
    if name == "kernel_erased":
        return written(b"", 0, kb) + untouched_k[kb * BLOCK:], untouched_p
    if name == "kernel_half":
        return written(NOR_KERNEL, KERNEL_HALF - 1, kb) + untouched_k[kb * BLOCK:], untouched_p
    kernel = written(NOR_KERNEL, KERNEL_WRITES, kb) + untouched_k[kb * BLOCK:]
    return kernel, written(NOR_PROGRAM, PROGRAM_HALF - 1, pb) + untouched_p[pb * BLOCK:]


INSTALL_CALLS = {
    "kernel_erase": ("MEMERASE", "start=0x190000", "(INJECTED)"),
    "kernel_erased": ("write(", "</dev/mtd0>", "(INJECTED)"),
    "kernel_half": ("write(", "</dev/mtd0>", "(INJECTED)"),
    "program_half": ("write(", "</dev/mtd0>", "(INJECTED)"),
}


@pytest.mark.parametrize("name", INSTALL_EVENTS)
def test_install_cut_by_power_loss_is_installed_again_by_the_next_run(cuts, name):
    c = cuts[f"install.{name}"]
    assert_cut(c, INSTALL_CALLS[name])
    kernel, program = install_cut_state(name)
    assert c.image.part("kernel") == kernel, c.describe()
    assert c.image.part("program") == program, c.describe()

    r = c.repair
    assert r.ok and r.text("rc").strip() == "0", r.describe()
    final = c.flash
    assert final.part("kernel")[:len(NOR_KERNEL)] == NOR_KERNEL, r.describe()
    assert final.part("program")[:len(NOR_PROGRAM)] == NOR_PROGRAM, r.describe()
    for part in ("uboot", "env", "config"):
        assert final.part(part) == FILL * len(final.part(part)), part
    after_cut = (kernel, program)
    assert after_cut != (FILL * len(kernel), FILL * len(program)), "the cut left the start"
    assert after_cut != (final.part("kernel"), final.part("program")), "the cut left the end"


ENV_CASES = [(s, e) for s in START_STATES for e in ENV_EVENTS]


def env_cut_state(state, event):
    """{device: copy} as the cut leaves the two copies."""
    primary, backup, first = START_STATES[state]
    start = {"mtd2": start_copy("mtd2", primary), "mtd8": start_copy("mtd8", backup)}
    second = "mtd8" if first == "mtd2" else "mtd2"
    erased = b"\xff" * ENV_SIZE
    # a copy that is not valid while the other one is takes the valid copy's variables
    source = start[second] if not valid(start[first]) and valid(start[second]) else start[first]
    if event == "first_erased":
        return {first: erased, second: start[second]}, start
    if event == "first_written":
        return {first: reseal(source), second: start[second]}, start
    return {first: reseal(source), second: erased}, start


def stopped_at(state, event):
    first = START_STATES[state][2]
    second = "mtd8" if first == "mtd2" else "mtd2"
    if event == "first_erased":
        return ("write(", f"</dev/{first}>", "(INJECTED)")
    if event == "first_written":
        return ("write(", f"</dev/{first}>", f"= {ENV_SIZE}")
    return ("write(", f"</dev/{second}>", "(INJECTED)")


@pytest.mark.parametrize("state,event", ENV_CASES)
def test_env_reseal_cut_by_power_loss_keeps_a_valid_copy_and_is_resealed_by_the_next_run(
        cuts, state, event):
    c = cuts[f"env.{state}.{event}"]
    assert_cut(c, stopped_at(state, event))
    expected, start = env_cut_state(state, event)
    after_cut = {dev: env_of(c.image, dev) for dev in COPIES}
    if any(START_STATES[state][:2]):
        assert any(valid(copy) for copy in after_cut.values()), "no valid copy after the cut"
    for dev in COPIES:
        assert after_cut[dev] == expected[dev], (dev, c.describe())

    r = c.repair
    assert r.ok and r.text("rc").strip() == "0", r.describe()
    final = c.flash
    for dev in COPIES:
        rc, text = printenv(env_of(final, dev))
        assert rc == 0, (dev, text, r.describe())
        assert sealed(env_of(final, dev), ENV_SIZE), dev
    assert final.part("uboot")[:len(UBOOT)] == UBOOT, r.describe()
    assert after_cut != start and after_cut != {d: env_of(final, d) for d in COPIES}


# An invalid copy (erased or half-written by the cut, or spoiled from the start) is sealed
# with the variables of the copy that is valid, never into an empty or stale environment.
@pytest.mark.parametrize("state,event", [(s, e) for s, e in ENV_CASES if s != "neither"])
def test_env_repair_holds_the_variables_of_a_copy_valid_at_the_start(cuts, state, event):
    primary, backup, _ = START_STATES[state]
    wanted = [env_lines(VARS[WHO[dev]]) for dev, ok in (("mtd2", primary), ("mtd8", backup))
              if ok]
    c = cuts[f"env.{state}.{event}"]
    final = c.flash
    for dev in COPIES:
        rc, text = printenv(env_of(final, dev))
        assert rc == 0, text
        assert env_lines(text) in wanted, (dev, text)
