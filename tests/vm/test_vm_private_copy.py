"""Images without room for a private copy, on the virtual device with real NAND: the scratch
file system ("/tmp") is filled until the application image and its margin no longer fit
beside the tool's own files. The image is then written from the package itself and its
read-back is held to the digest the package's check took:

- the package as checked: written, read back equal, the update done;
- the package's image bytes changed in place once the checks are over (at the daemons' stop,
  the run's first destructive step): the read-back finds flash equal to the file but not to
  the checked bytes, the step fails at its first attempt and the update ends as failed."""
import random
import sys
from pathlib import Path

import pytest

from vm import Nand, Scenario

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402

SIZE = 24 << 20
# Room left in /tmp once the package lies there: the tool's copy of itself (the RAM copy,
# which the applet host links to, about 6 MiB stripped) and its small files fit, the image
# does not.
ROOM_KIB = 30 * 1024

SCRIPT = """fake_proc board_type=N9000 uboot_rev=2010.06 'cmdline=console=ttyS0 root=/dev/mtdblock5' \\
    rmc/test=
mkdir -p /var/runtime/log /tmp/pkg /tmp/gate
printf 'PUB:BNV21P01\\nINN:INNER_OLD\\nBUILD:2024-01-02 03:04:05\\n' >/.version
cp $IN/Program.bin /tmp/pkg/Program.bin
free=$(df -k /tmp | awk 'NR == 2 {{ print $4 }}')
dd if=/dev/zero of=/tmp/fill bs=1k count=$((free - {room})) 2>/dev/null
df -k /tmp | awk 'NR == 2 {{ print $4 }}' >$OUT/room_kib
if [ {change} = 1 ]; then
    # the daemons' stop changes one image byte in place, once, then stops the daemons
    cat >/tmp/gate/killall <<EOF
#!/bin/sh
if [ ! -e /tmp/changed ]; then
    printf Z | dd of=/tmp/pkg/Program.bin bs=1 seek={at} conv=notrunc 2>/dev/null
    : >/tmp/changed
fi
exec /bin/killall "\\$@"
EOF
    chmod 755 /tmp/gate/killall
fi
PATH=/tmp/gate:$PATH update -local /tmp/pkg program -w >$OUT/stdout 2>&1
echo $? >$OUT/rc
[ -e /tmp/changed ] && echo yes >$OUT/changed
cat /tmp/update_rate.log >$OUT/rate
cp /var/log/update.log $OUT/
rm -f /tmp/fill
nanddump -q -l {len} -f /tmp/back /dev/mtd5 2>/dev/null
dd if=/tmp/pkg/Program.bin bs=64k iflag=skip_bytes,count_bytes skip={off} count={len} \\
    2>/dev/null | cmp -s - /tmp/back && echo yes >$OUT/flash_is_file
true
"""


@pytest.fixture(scope="module")
def results(vm):
    if not vm.has_update:
        pytest.skip("no update build")
    package = pkgbuild.build({pkgbuild.PROGRAM: random.Random(9).randbytes(SIZE)})
    length, offset, _ = pkgbuild.entries(package)[pkgbuild.PROGRAM]
    scenarios = [Scenario(f"no_room_{name}",
                          SCRIPT.format(room=ROOM_KIB, change=change, at=offset + 1000,
                                        off=offset, len=length),
                          flash=Nand(), timeout=600, files={"Program.bin": package})
                 for name, change in (("as_checked", 0), ("changed", 1))]
    return vm.run(scenarios, vms=2)


def test_image_without_room_for_a_copy_is_held_to_its_digest(results):
    good, bad = results["no_room_as_checked"], results["no_room_changed"]
    for r in (good, bad):
        assert r.ok, r.describe()
        assert int(r.text("room_kib")) < (SIZE >> 10) + 8 * 1024
        assert "no room for a private copy of the image for /dev/mtd5" in r.text("stdout")
        assert "written from its checked copy" not in r.text("update.log")

    assert good.text("rc").strip() == "0", good.text("stdout")
    assert "done!" in good.text("stdout")
    assert good.path("flash_is_file").exists()

    # the change happened before the write, the write took the changed file, and the
    # read-back refused it at once: one attempt, no success
    assert bad.path("changed").exists()
    assert bad.path("flash_is_file").exists()
    out = bad.text("stdout")
    assert "the package changed since its check" in out
    assert out.count("NAND flash write failed[") == 1
    assert "NAND flash write final failed." in out
    assert bad.text("rc").strip() != "0"
    assert "done!" not in out
    assert bad.text("rate").strip() == "101"
