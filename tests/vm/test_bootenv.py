"""Boot environments re-sealed on the virtual device's real MTD, read back by U-Boot's own
fw_printenv; power cuts (the rewrite killed at each of its system calls in turn) and a
failing backup device always leave one copy that reads back valid.

The rewrite runs through the bootenv_driver test program, which calls the tool's rewrite on
"/dev/mtd2" and "/dev/mtd7" over the given size."""
import os
import subprocess
import tempfile
import zlib
from pathlib import Path

import pytest

from vm import LAYOUT0_PARTS, Nand, Scenario

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("UPDATE_BUILD_DIR", REPO / "build")).resolve()
DRIVER = BUILD / "tests" / "drivers" / "bootenv_driver"
LARGE, SMALL = 0x80000, 0x20000
# Layout key 0 with a backup partition large enough for the 512 KiB environment.
WIDE_BACKUP = LAYOUT0_PARTS[:7] + (4,)

VARS = {
    "primary": "bootcmd=nand read 0x82000000 kernel; bootm\nbootdelay=1\nwho=primary\n"
               "ethaddr=00:11:22:33:44:55\n",
    "backup": "bootcmd=run backup_boot\nbootdelay=3\nwho=backup\nserverip=10.0.0.2\n",
}


def envimage(vars_text: str, size: int) -> bytes:
    """A single environment of `size` bytes made by U-Boot's mkenvimage."""
    with tempfile.TemporaryDirectory() as d:
        Path(d, "vars.txt").write_text(vars_text)
        subprocess.run(["mkenvimage", "-s", hex(size), "-o", f"{d}/env.bin", f"{d}/vars.txt"],
                       check=True)
        return Path(d, "env.bin").read_bytes()


def sealed(data: bytes, size: int) -> bool:
    return len(data) >= size and int.from_bytes(data[:4], "little") == zlib.crc32(data[4:size])


# Guest helpers: put the starting images on flash, and check a copy with fw_printenv over a
# size (one config per copy: the two copies are independent single environments).
HELPERS = r"""
chmod +x $IN/bootenv_driver
cp $IN/bootenv_driver /tmp/bootenv_driver
put_images() {
    for d in mtd2 mtd7; do
        flash_erase -q /dev/$d 0 0 && /usr/lib/mtd-utils/nandwrite -q -p /dev/$d $IN/$d.bin || return 1
    done
}
cfg() { echo "/dev/$1 0x0000 $2" > /tmp/fw_$1_$2.config; echo /tmp/fw_$1_$2.config; }
valid() { fw_printenv -c $(cfg $1 $2) >/dev/null 2>&1; }
"""


def files(primary_size, backup_size):
    return {"bootenv_driver": DRIVER,
            "mtd2.bin": envimage(VARS["primary"], primary_size),
            "mtd7.bin": envimage(VARS["backup"], backup_size)}


RESEAL = HELPERS + r"""
put_images
/tmp/bootenv_driver $S > $OUT/driver.out 2>&1; echo $? > $OUT/driver_rc
for d in mtd2 mtd7; do
    fw_printenv -c $(cfg $d $S) > $OUT/$d.env 2> $OUT/$d.err; echo $? > $OUT/$d.rc
    dump /dev/$d $OUT/$d.dump
done
"""

# Power cuts placed at events: strace's fault injection ends the rewrite with SIGKILL on
# entry to its Nth call of one system call, before the call is made. An undisturbed traced
# run gives the count of each call; the sweep then cuts at every one of them, a syscall at a
# time (strace counts each syscall of a set on its own), so each copy's erase (ioctl), its
# write, its read-back and every step between are reached on any machine, however slow or
# busy. After each cut each copy is checked with fw_printenv over the new size and over the
# size it was sealed with before, and compared with its starting bytes ("same") or not
# ("changed"). One run past the last call of each syscall must end as an undisturbed run.
CUT_SYSCALLS = ("ioctl", "write", "read", "lseek", "openat", "close")
# A syscall made more often than this is swept with a stride (none of the rewrite's is now).
MAX_CUTS_PER_SYSCALL = 200
CUTS_FROM_STATE = HELPERS + r"""
S=0x20000; OLD=0x80000
state() {
    st=bad
    valid $1 $S && st=new
    [ $st = bad ] && valid $1 $OLD && st=old
    echo $st
}
same() {
    dd if=/dev/$1 bs=128k count=4 2>/dev/null | cmp -s - $IN/$1.bin && echo same || echo changed
}
put_images || exit 1
echo "$(state mtd2) $(state mtd7)" > $OUT/start_state
# The cut runs write where this one does: stdio asks a character device (/dev/null) whether
# it is a terminal, one ioctl more than a file takes.
strace -f -o $OUT/trace.txt /tmp/bootenv_driver $S > /tmp/driver.out 2>&1 || exit 1
cp /tmp/driver.out $OUT/undisturbed.out
echo "$(state mtd2) $(state mtd7)" > $OUT/undisturbed_state
for sc in SYSCALLS; do
    count=$(grep -c "^[0-9]*  *$sc(" $OUT/trace.txt)
    echo "$sc $count" >> $OUT/counts.txt
    step=$(( (count + MAX - 1) / MAX ))
    [ $step -ge 1 ] || step=1
    n=1
    while :; do
        [ $n -gt $count ] && n=$((count + 1))
        put_images || exit 1
        strace -f -o /dev/null -e inject=$sc:signal=SIGKILL:when=$n \
            /tmp/bootenv_driver $S > /tmp/driver.out 2>&1
        rc=$?
        echo "$sc $n $rc $(state mtd2) $(state mtd7) $(same mtd2) $(same mtd7)" >> $OUT/cuts.txt
        [ $n -gt $count ] && break
        n=$((n + step))
    done
done
""".replace("SYSCALLS", " ".join(CUT_SYSCALLS)).replace("MAX", str(MAX_CUTS_PER_SYSCALL))


def spoiled(image: bytes) -> bytes:
    """The image with a CRC that matches no size."""
    return bytes([image[0] ^ 0xFF]) + image[1:]


# starting state: (primary valid, backup valid, device the rewrite must start with)
START_STATES = {
    "both": (True, True, "mtd2"),
    "primary_only": (True, False, "mtd7"),
    "backup_only": (False, True, "mtd2"),
    "neither": (False, False, "mtd2"),
}


def state_files(primary_valid, backup_valid):
    primary = envimage(VARS["primary"], LARGE)
    backup = envimage(VARS["backup"], LARGE)
    return {"bootenv_driver": DRIVER,
            "mtd2.bin": primary if primary_valid else spoiled(primary),
            "mtd7.bin": backup if backup_valid else spoiled(backup)}


SCENARIOS = [
    # 512 KiB primary and 128 KiB backup of layout key 0, both re-sealed over 128 KiB.
    Scenario("reseal_small", "S=0x20000\n" + RESEAL, flash=Nand(), files=files(LARGE, SMALL)),
    # Both re-sealed over 512 KiB (from images sealed over 128 KiB).
    Scenario("reseal_large", "S=0x80000\n" + RESEAL, flash=Nand(parts=WIDE_BACKUP),
             files=files(SMALL, SMALL)),
    # 512 KiB does not fit layout key 0's 128 KiB backup: refused, nothing touched.
    Scenario("refuse_large", "S=0x80000\n" + RESEAL, flash=Nand(), files=files(LARGE, SMALL)),
    # The backup's block takes the erase that puts the image there, the next one fails.
    Scenario("weak_backup_erase", "S=0x20000\n" + RESEAL,
             flash=Nand(weak_erase={"/dev/mtd7": {0: 1}}), files=files(LARGE, SMALL)),
    # A page of the backup takes one program (the image), the next one fails.
    Scenario("weak_backup_program", "S=0x20000\n" + RESEAL,
             flash=Nand(weak_program={"/dev/mtd7": {5: 1}}), files=files(LARGE, SMALL)),
] + [Scenario(f"cuts_from_{name}", CUTS_FROM_STATE, flash=Nand(parts=WIDE_BACKUP),
              files=state_files(p, b), timeout=600)
     for name, (p, b, _) in START_STATES.items()]


@pytest.fixture(scope="module")
def results(vm):
    if not DRIVER.exists():
        pytest.fail(f"{DRIVER} is not built")
    return vm.run(SCENARIOS, vms=4)


def env_lines(text):
    return sorted(line for line in text.splitlines() if line)


@pytest.mark.parametrize("name, size, primary_old, backup_old", [
    ("reseal_small", SMALL, LARGE, SMALL),
    ("reseal_large", LARGE, SMALL, SMALL),
])
def test_both_copies_resealed_and_read_back_by_uboot(results, name, size, primary_old,
                                                      backup_old):
    r = results[name]
    assert r.ok, r.describe()
    assert r.text("driver_rc").strip() == "0", r.text("driver.out")
    for dev, who, old in (("mtd2", "primary", primary_old), ("mtd7", "backup", backup_old)):
        assert r.text(f"{dev}.rc").strip() == "0", r.text(f"{dev}.err")
        assert env_lines(r.text(f"{dev}.env")) == env_lines(VARS[who])
        before = envimage(VARS[who], old).ljust(size, b"\xff")
        after = r.file(f"{dev}.dump")
        assert sealed(after, size)
        assert after[4:size] == before[4:size]
        # what lies behind the environment is not touched
        assert after[size:len(before)] == before[size:]


def test_size_that_does_not_fit_is_refused_before_anything_is_erased(results):
    r = results["refuse_large"]
    assert r.ok, r.describe()
    assert r.text("driver_rc").strip() == "1"
    assert "does not fit /dev/mtd7" in r.text("driver.out")
    assert r.file("mtd2.dump")[:LARGE] == envimage(VARS["primary"], LARGE)
    assert r.file("mtd7.dump")[:SMALL] == envimage(VARS["backup"], SMALL)


@pytest.mark.parametrize("name", ["weak_backup_erase", "weak_backup_program"])
def test_failing_backup_leaves_a_valid_copy(results, name):
    r = results[name]
    assert r.ok, r.describe()
    assert r.text("driver_rc").strip() == "1", r.text("driver.out")
    # the primary was completed and verified before the backup was touched
    assert r.text("mtd2.rc").strip() == "0", r.text("driver.out")
    assert env_lines(r.text("mtd2.env")) == env_lines(VARS["primary"])
    assert sealed(r.file("mtd2.dump"), SMALL)


def rewrite_stages(primary_valid, backup_valid, first):
    """The states of (mtd2, mtd7, mtd2 same, mtd7 same) a sound rewrite passes through, in
    order: untouched, the first copy erased, then written, the second erased, then written."""
    st = {"mtd2": "old" if primary_valid else "bad", "mtd7": "old" if backup_valid else "bad"}
    same = {"mtd2": "same", "mtd7": "same"}
    stages = [(st["mtd2"], st["mtd7"], same["mtd2"], same["mtd7"])]
    for dev in (first, "mtd7" if first == "mtd2" else "mtd2"):
        same[dev] = "changed"
        for step in ("bad", "new"):
            st[dev] = step
            stages.append((st["mtd2"], st["mtd7"], same["mtd2"], same["mtd7"]))
    return stages


@pytest.mark.parametrize("name", START_STATES)
def test_power_cuts_from_every_starting_state_keep_a_valid_copy(results, name):
    primary_valid, backup_valid, first = START_STATES[name]
    r = results[f"cuts_from_{name}"]
    assert r.ok, r.describe()
    expected_start = ("old" if primary_valid else "bad", "old" if backup_valid else "bad")
    assert tuple(r.text("start_state").split()) == expected_start
    assert r.text("undisturbed_state").split() == ["new", "new"]
    counts = {sc: int(n) for sc, n in (line.split() for line in r.text("counts.txt").splitlines())}
    # the rewrite itself: two erases, two writes, two read-backs at the least
    assert counts["ioctl"] >= 4 and counts["write"] >= 2 and counts["read"] >= 2, counts
    stages = rewrite_stages(primary_valid, backup_valid, first)
    seen = set()
    cuts = 0
    for sc, count in counts.items():
        runs = [line.split() for line in r.text("cuts.txt").splitlines()
                if line.split()[0] == sc]
        assert [int(run[1]) for run in runs][-1] == count + 1, (sc, runs)
        last_stage = 0
        for _, n, rc, primary, backup, primary_same, backup_same in runs:
            where = f"{name}: cut at {sc} call {n} of {count}"
            state = (primary, backup, primary_same, backup_same)
            if int(n) > count:
                # past the last call: no cut, the rewrite ran to its end
                assert rc == "0" and (primary, backup) == ("new", "new"), (where, rc, state)
                continue
            # a cut that did not kill the rewrite is no cut
            assert rc == "137", (where, rc, state)
            cuts += 1
            if primary_valid or backup_valid:
                assert primary != "bad" or backup != "bad", f"{where}: no valid copy left"
            # the copy that is given up first is the one the boot loader can least rely on
            assert state in stages, (where, state, stages)
            # a later cut never finds the rewrite at an earlier step
            assert stages.index(state) >= last_stage, (where, state, stages)
            last_stage = stages.index(state)
            seen.add(state)
    # every step of the rewrite was reached by some cut
    assert seen == set(stages), (name, sorted(seen), stages)
    print(f"\n{name}: {cuts} cuts at {counts}, stages seen {len(seen)} of {len(stages)}")
