"""mtd-utils on the virtual device's MTD: the facts the product's flash code relies on."""
import pytest

from vm import Nand, Nor, Scenario

NAND = Nand(bad={"/dev/mtd4": [3]})

SCENARIOS = [
    Scenario("layout0", "cat /proc/mtd > $OUT/mtd\n", flash=Nand()),
    Scenario("erase_skips_bad", """
        flash_erase /dev/mtd4 0 0 > $OUT/erase.out 2>&1; echo $? > $OUT/erase_rc
        """, flash=NAND),
]


@pytest.fixture(scope="module")
def results(vm):
    return vm.run(SCENARIOS)


def test_layout0_partition_sizes(results):
    r = results["layout0"]
    assert r.ok, r.describe()
    sizes = {line.split(":")[0]: int(line.split()[1], 16)
             for line in r.text("mtd").splitlines()[1:]}
    assert sizes["mtd1"] == 0xC0000
    assert sizes["mtd2"] == 0x80000
    assert sizes["mtd3"] == 0x800000
    assert sizes["mtd4"] == 0x800000
    assert sizes["mtd5"] == 0x6880000
    assert sizes["mtd6"] == 0x500000
    assert sizes["mtd7"] == 0x20000


def test_flash_erase_skips_bad_block(results):
    r = results["erase_skips_bad"]
    assert r.ok, r.describe()
    assert r.text("erase_rc").strip() == "0"
    assert "Skipping bad block at 00060000" in r.text("erase.out")
