"""The re-seal after an interrupted one, on the virtual device's real NAND, read back by
U-Boot's own fw_printenv: flash states that a cut leaves (one copy erased, half written, or
holding a variable list cut at its start) beside a copy that is still valid. The rewrite gives
the invalid copy the valid copy's variables before it seals it, so both copies read back with
the variables of the valid one; none is sealed over erased or cut content. With neither copy
valid each is sealed over what it holds, and the log says so.

The rewrite runs through the bootenv_driver test program over 128 KiB on "/dev/mtd2" (512
KiB) and "/dev/mtd7" (128 KiB) of layout key 0."""
import pytest

from test_bootenv import DRIVER, LARGE, SMALL, VARS, env_lines, envimage, sealed
from vm import Nand, Scenario

# A copy whose variables fill most of 128 KiB, so that a write cut after its first 64 KiB
# leaves a CRC that matches no size.
BIG = VARS["backup"] + "pad=" + "x" * 100000 + "\n"


def half(image: bytes) -> bytes:
    return image[:0x10000]


CUT_LIST = b"\xff\xff\xff\xffcmd=run backup_boot\0\0"

# name: (primary image, backup image, the copy whose variables both must hold); an empty
# image is an erased partition
STATES = {
    "primary_valid_backup_erased": (envimage(VARS["primary"], LARGE), b"", "primary"),
    "primary_valid_backup_half_written": (envimage(VARS["primary"], LARGE),
                                          half(envimage(BIG, SMALL)), "primary"),
    "primary_valid_backup_cut_list": (envimage(VARS["primary"], SMALL), CUT_LIST, "primary"),
    "backup_valid_primary_erased": (b"", envimage(VARS["backup"], SMALL), "backup"),
    "backup_valid_primary_half_written": (half(envimage(BIG, LARGE)),
                                          envimage(VARS["backup"], SMALL), "backup"),
    "neither_valid": (b"", half(envimage(BIG, SMALL)), None),
}

SCRIPT = r"""
cp $IN/bootenv_driver /tmp/bootenv_driver && chmod +x /tmp/bootenv_driver
S=0x20000
for d in mtd2 mtd7; do
    flash_erase -q /dev/$d 0 0 || exit 1
    if [ -s $IN/$d.bin ]; then /usr/lib/mtd-utils/nandwrite -q -p /dev/$d $IN/$d.bin || exit 1; fi
    echo "/dev/$d 0x0000 $S" >/tmp/fw_$d.config
    fw_printenv -c /tmp/fw_$d.config >/dev/null 2>&1; echo $? >$OUT/$d.before_rc
done
/tmp/bootenv_driver $S >$OUT/driver.out 2>&1; echo $? >$OUT/driver_rc
for d in mtd2 mtd7; do
    fw_printenv -c /tmp/fw_$d.config >$OUT/$d.env 2>$OUT/$d.err; echo $? >$OUT/$d.rc
    dump /dev/$d $OUT/$d.dump
done
"""


@pytest.fixture(scope="module")
def results(vm):
    if not DRIVER.exists():
        pytest.fail(f"{DRIVER} is not built")
    return vm.run([Scenario(name, SCRIPT, flash=Nand(), files={
        "bootenv_driver": DRIVER, "mtd2.bin": primary, "mtd7.bin": backup})
        for name, (primary, backup, _) in STATES.items()], vms=3)


@pytest.mark.parametrize("name", [n for n, s in STATES.items() if s[2] is not None])
def test_invalid_copy_takes_the_variables_of_the_valid_one(results, name):
    _, _, good = STATES[name]
    bad = {"primary": "mtd7", "backup": "mtd2"}[good]
    r = results[name]
    assert r.ok, r.describe()
    out = r.text("driver.out")
    assert r.text("driver_rc").strip() == "0", out
    # the starting state is the one meant: U-Boot's reader refuses the invalid copy
    assert r.text(f"{bad}.before_rc").strip() != "0"
    assert "holds no valid environment: it takes the variables of" in out
    for dev in ("mtd2", "mtd7"):
        assert r.text(f"{dev}.rc").strip() == "0", r.text(f"{dev}.err")
        assert env_lines(r.text(f"{dev}.env")) == env_lines(VARS[good]), dev
        assert sealed(r.file(f"{dev}.dump"), SMALL), dev
    assert "backup_boot" not in r.text(f"{bad}.env") or good == "backup"


def test_neither_valid_is_sealed_as_found_and_said(results):
    r = results["neither_valid"]
    assert r.ok, r.describe()
    out = r.text("driver.out")
    assert r.text("driver_rc").strip() == "0", out
    assert "Neither Env /dev/mtd2 nor BakEnv /dev/mtd7 holds a valid environment" in out
    for dev in ("mtd2", "mtd7"):
        assert r.text(f"{dev}.before_rc").strip() != "0"
        assert sealed(r.file(f"{dev}.dump"), SMALL), dev
    assert r.file("mtd7.dump")[4:0x10000] == half(envimage(BIG, SMALL))[4:]
