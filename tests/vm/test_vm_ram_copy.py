"""The RAM the program's own copies take during an install, on the virtual device: the tool
runs from its RAM copy in the run's private directory and serves its applets from an applet
host there, and together they hold one stripped program, not two.

The measurement is taken at an event, the application image's write: the device's nandwrite
is wrapped for the scenario, and the wrapper, before it writes, records the files of the
private directory (inode, size, allocated blocks, links) and the Shmem of /proc/meminfo (the
tmpfs pages of /tmp). Shmem is also read just before the install starts. The rise, less the
image's own private copy, is what the program's copies and small files hold."""
import random
import subprocess
import sys
from pathlib import Path

import pytest

from vm import Nand, Scenario, build_dir

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
import pkgbuild  # noqa: E402

SIZE = 8 << 20
# The run's small files (log, progress and status files, the lock) beside the copies.
SMALL_FILES = 512 << 10

SCRIPT = """fake_proc board_type=N9000 uboot_rev=2010.06 'cmdline=console=ttyS0 root=/dev/mtdblock5'
mkdir -p /var/runtime/log /tmp/pkg /tmp/meas
printf 'PUB:BNV21P01\\nINN:INNER_OLD\\nBUILD:2024-01-02 03:04:05\\n' >/.version
cp $IN/Program.bin /tmp/pkg/Program.bin
cp /usr/sbin/nandwrite /tmp/nandwrite.real
cat >/tmp/nandwrite.wrap <<'EOF'
#!/bin/sh
if [ ! -e /tmp/meas/during ]; then
    for f in /tmp/update-run.*/*; do stat -c '%n %i %s %b %B %h' "$f"; done >/tmp/meas/files
    sed -n 's/^Shmem: *\\([0-9]*\\) kB$/\\1/p' /realproc/meminfo >/tmp/meas/during
fi
exec /tmp/nandwrite.real "$@"
EOF
chmod 755 /tmp/nandwrite.wrap
mount --bind /tmp/nandwrite.wrap /usr/sbin/nandwrite
sed -n 's/^Shmem: *\\([0-9]*\\) kB$/\\1/p' /realproc/meminfo >$OUT/before
update -local /tmp/pkg program -w >$OUT/stdout 2>&1
echo $? >$OUT/rc
umount /usr/sbin/nandwrite
cp /tmp/meas/files /tmp/meas/during $OUT/ 2>/dev/null
stat -c %s /usr/bin/update >$OUT/program_size
true
"""


@pytest.fixture(scope="module")
def result(vm):
    if not vm.has_update:
        pytest.skip("no update build")
    package = pkgbuild.build({pkgbuild.PROGRAM: random.Random(29).randbytes(SIZE)})
    r = vm.run([Scenario("ram_copy", SCRIPT, flash=Nand(), timeout=300,
                         files={"Program.bin": package})])["ram_copy"]
    assert r.ok, r.describe()
    assert r.text("rc").strip() == "0", r.text("stdout")
    return r


def private_files(r):
    """name -> (inode, allocated bytes, links) of the private directory at the write."""
    files = {}
    for line in r.text("files").splitlines():
        path, inode, _size, blocks, block_size, links = line.split()
        files[Path(path).name] = (int(inode), int(blocks) * int(block_size), int(links))
    return files


def test_program_copies_hold_one_stripped_program(result):
    program = build_dir("UPDATE_BUILD_DIR", "build") / "src" / "update"
    sections = subprocess.run(["readelf", "-S", "-W", str(program)], check=True,
                              capture_output=True, text=True).stdout
    assert ".symtab" not in sections and ".debug_info" not in sections
    size = int(result.text("program_size"))
    assert size == program.stat().st_size

    files = private_files(result)
    ram_copy, host = files["memupdate"], files["busybox"]
    # the applet host is the RAM copy under a second name: one inode, two links
    assert ram_copy[0] == host[0] and ram_copy[2] == 2
    assert ram_copy[1] <= size + 4096
    assert "image.bin" in files, "the write was not from the image's private copy"

    # tmpfs as the kernel counts it: the rise at the write, less the image's copy
    rise = (int(result.text("during")) - int(result.text("before"))) * 1024
    own = rise - files["image.bin"][1]
    assert size - SMALL_FILES <= own <= size + SMALL_FILES, (rise, files)
    print(f"\nprogram {size} bytes; Shmem rise at the write {rise}, of it the image copy "
          f"{files['image.bin'][1]}, the program's copies and small files {own}")
