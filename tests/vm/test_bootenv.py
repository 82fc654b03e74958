"""Boot environments re-sealed on the virtual device's real MTD, read back by U-Boot's own
fw_printenv; power cuts (the rewrite killed at many points) and a failing backup device
always leave one copy that reads back valid.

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

# The rewrite killed with SIGKILL after delays spread over most of an undisturbed run
# (measured first, warm); after every cut each copy is checked with fw_printenv over the new size
# and over the size it was sealed with before.
POWER_CUTS = HELPERS + r"""
S=0x20000; OLD=0x80000
state() {
    st=bad
    valid $1 $S && st=new
    [ $st = bad ] && valid $1 $OLD && st=old
    echo $st
}
# the shortest of three warm runs, so that a slow first run cannot push the cuts past the end
us=
for n in 1 2 3; do
    put_images || exit 1
    /tmp/bootenv_driver $S > $OUT/undisturbed.out 2>&1 || exit 1
    t=$(sed -n 's/.*elapsed_us=//p' $OUT/undisturbed.out)
    if [ -z "$us" ] || [ "$t" -lt "$us" ]; then us=$t; fi
done
i=0
while [ $i -lt 100 ]; do
    put_images || exit 1
    delay=$(( us * i / 120 ))
    /tmp/bootenv_driver $S $delay > /dev/null 2>&1
    rc=$?
    echo "$delay $rc $(state mtd2) $(state mtd7)" >> $OUT/cuts.txt
    i=$((i + 1))
done
"""

# The same cuts from each starting state (a copy that is not valid has a CRC that matches
# no size): after each cut, the state of each copy and whether it still holds its starting
# bytes ("same") or was touched by the rewrite ("changed").
CUTS_FROM_STATE = HELPERS + r"""
S=0x20000; OLD=0x80000; N=80; SWEEPS=3; WANT=16
state() {
    st=bad
    valid $1 $S && st=new
    [ $st = bad ] && valid $1 $OLD && st=old
    echo $st
}
same() {
    dd if=/dev/$1 bs=128k count=4 2>/dev/null | cmp -s - $IN/$1.bin && echo same || echo changed
}
us=
for n in 1 2 3; do
    put_images || exit 1
    /tmp/bootenv_driver $S > $OUT/undisturbed.out 2>&1 || exit 1
    t=$(sed -n 's/.*elapsed_us=//p' $OUT/undisturbed.out)
    if [ -z "$us" ] || [ "$t" -lt "$us" ]; then us=$t; fi
done
echo "$(state mtd2) $(state mtd7)" > $OUT/undisturbed_state
# Sweeps of cuts from 20 % of the fastest run to 200 % of it, until enough of them fell inside
# the rewrite: on a loaded host a run takes longer and its rewrite starts later, so one
# fixed window can miss it. Before the rewrite the copies are only read (the power_cuts
# scenario cuts there too).
inside=0
sweep=0
while [ $sweep -lt $SWEEPS ] && [ $inside -lt $WANT ]; do
    i=0
    while [ $i -lt $N ]; do
        put_images || exit 1
        echo "$(state mtd2) $(state mtd7)" > $OUT/start_state
        delay=$(( us / 5 + us * 9 * i / (5 * N) + sweep * us / (5 * N) ))
        /tmp/bootenv_driver $S $delay > /dev/null 2>&1
        rc=$?
        a=$(same mtd2); b=$(same mtd7)
        echo "$delay $rc $(state mtd2) $(state mtd7) $a $b" >> $OUT/cuts.txt
        if [ $rc != 0 ] && { [ $a = changed ] || [ $b = changed ]; }; then
            inside=$((inside + 1))
        fi
        i=$((i + 1))
    done
    sweep=$((sweep + 1))
done
"""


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
    Scenario("power_cuts", POWER_CUTS, flash=Nand(parts=WIDE_BACKUP), files=files(LARGE, LARGE),
             timeout=600),
] + [Scenario(f"cuts_from_{name}", CUTS_FROM_STATE, flash=Nand(parts=WIDE_BACKUP),
              files=state_files(p, b), timeout=1200)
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


def test_power_cut_at_any_point_leaves_a_valid_copy(results):
    r = results["power_cuts"]
    assert r.ok, r.describe()
    runs = [line.split() for line in r.text("cuts.txt").splitlines()]
    assert len(runs) == 100
    for delay, rc, primary, backup in runs:
        assert primary != "bad" or backup != "bad", f"no valid copy after a cut at {delay} us"
        if rc == "0":
            assert (primary, backup) == ("new", "new")
    killed = [run for run in runs if run[1] != "0"]
    assert len(killed) >= 10, runs
    seen = {}
    for _, rc, primary, backup in killed:
        seen[(primary, backup)] = seen.get((primary, backup), 0) + 1
    print(f"\npower cuts: {len(killed)} killed runs, states {seen}")


@pytest.mark.parametrize("name", START_STATES)
def test_power_cuts_from_every_starting_state_keep_a_valid_copy(results, name):
    primary_valid, backup_valid, first = START_STATES[name]
    r = results[f"cuts_from_{name}"]
    assert r.ok, r.describe()
    expected_start = ("old" if primary_valid else "bad", "old" if backup_valid else "bad")
    assert tuple(r.text("start_state").split()) == expected_start
    assert r.text("undisturbed_state").split() == ["new", "new"]
    runs = [line.split() for line in r.text("cuts.txt").splitlines()]
    inside = 0
    for delay, rc, primary, backup, primary_same, backup_same in runs:
        if primary_valid or backup_valid:
            assert primary != "bad" or backup != "bad", \
                f"{name}: no valid copy after a cut at {delay} us: {primary} {backup}"
        if rc == "0":
            assert (primary, backup) == ("new", "new")
        elif "changed" in (primary_same, backup_same):
            inside += 1
        # the copy that is given up first is the one the boot loader can least rely on
        if (primary_same, backup_same) == ("changed", "same"):
            assert first == "mtd2", (name, delay)
        if (primary_same, backup_same) == ("same", "changed"):
            assert first == "mtd7", (name, delay)
    assert inside >= 16, runs
    print(f"\n{name}: {inside} of {len(runs)} cuts inside the rewrite")

