"""Benchmark in the device sandbox (run with -m bench, or bench/signature.sh): a check-only
run of a signed 256 MiB package cached in RAM with the signed build (one read pass: the
BLAKE2b-512 hash of the signature and the payload CRC together, then the Ed25519 checks)
against GNU coreutils' b2sum (BLAKE2b-512) of the same file and against `minisign -V` of the
package and its signature (the same hash through the system's libsodium, and the same
Ed25519 check), timed back to back in one sandbox, rounds rotating the order; the keyless
build's check-only run of the same package (CRC only) is shown beside them. The tool's
"pidof" is busybox's own, as on the device, not the sandbox's recording stand-in (a shell
script of a dozen processes that no device runs). The figures are printed and left in
build/bench-signature.txt."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import pkgbuild
from sandbox import _loaded_libs
from benchstats import medians, ratios, rounds, spread
from test_install import device as install_device
from test_signature import KEYS, SIGNED_BIN

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
MIB = 256
REPO = Path(__file__).resolve().parents[2]
B2SUM = Path("/usr/bin/b2sum")
MINISIGN = Path("/usr/bin/minisign")

TIMES = """
now() {{ sed -n 's/^now at \\([0-9]*\\) nsecs$/\\1/p' /realproc/timer_list | head -1; }}
timed() {{
    name=$1; shift
    t0=$(now)
    for k in 1 2 3; do "$@" >/dev/null 2>/tmp/err || {{ cat /tmp/err; exit 1; }}; done
    t1=$(now)
    echo "$name $t0 $t1" >>/tmp/times
}}
signed() {{ update -local /tmp/pkg all -check; }}
plain() {{ update-plain -local /tmp/pkg all -check; }}
b2() {{ b2sum /tmp/pkg/Program.bin; }}
mini() {{ minisign -V -q -p /tmp/release.pub -m /tmp/pkg/Program.bin; }}
for i in $(seq {rounds}); do
    case $((i % 4)) in
    1) timed signed signed; timed b2sum b2; timed minisign mini; timed plain plain ;;
    2) timed b2sum b2; timed minisign mini; timed plain plain; timed signed signed ;;
    3) timed minisign mini; timed plain plain; timed signed signed; timed b2sum b2 ;;
    0) timed plain plain; timed signed signed; timed b2sum b2; timed minisign mini ;;
    esac
done
"""


@pytest.mark.bench
def test_bench_signed_check_against_b2sum(sandbox, tmp_path):
    install_device(sandbox)
    pkg = tmp_path / "Program.bin"
    pkg.write_bytes(pkgbuild.build({pkgbuild.PROGRAM: os.urandom(MIB << 20)}))
    subprocess.run(["minisign", "-S", "-s", KEYS / "release.key", "-m", pkg], check=True,
                   capture_output=True, stdin=subprocess.DEVNULL)
    sandbox.put("/tmp/pkg/Program.bin", pkg.read_bytes())
    sandbox.put("/tmp/pkg/Program.bin.minisig", (tmp_path / "Program.bin.minisig").read_bytes())
    sandbox.put("/bin/update-plain", (sandbox.root / "bin" / "update").read_bytes(), 0o755)
    sandbox.put("/bin/update", SIGNED_BIN.read_bytes(), 0o755)
    sandbox.put("/tmp/release.pub", (KEYS / "release.pub").read_bytes())
    # dynamically linked peers: their libraries into the device beside dash's C library
    for prog in (B2SUM, MINISIGN):
        for lib in sorted(_loaded_libs(prog)):
            sandbox.put(lib, Path(lib).read_bytes(), 0o755)
        sandbox.put(f"/usr/bin/{prog.name}", prog.read_bytes(), 0o755)
    sandbox.symlink("/bin/pidof", "busybox.real")
    res = sandbox.run(["sh", "-c", TIMES.format(rounds=ROUNDS) + "cat /tmp/times"],
                      timeout=1200)
    assert res.rc == 0, res.stdout + res.stderr
    runs = rounds(res.stdout, per=3)
    m = medians(runs)
    to_b2sum = ratios(runs, "signed", "b2sum")
    to_minisign = ratios(runs, "signed", "minisign")
    lines = [f"check-only run of a signed cached {MIB} MiB package (one run; median, range and "
             f"rounds of 3 runs each):",
             f"  signed build {spread(runs['signed'], ' s')}",
             f"  GNU b2sum {spread(runs['b2sum'], ' s')}: ratio {spread(to_b2sum)}",
             f"  minisign -V {spread(runs['minisign'], ' s')}: ratio {spread(to_minisign)}",
             f"  keyless build (CRC only) {spread(runs['plain'], ' s')}"]
    print("\n" + "\n".join(lines), file=sys.stderr)
    (REPO / "build" / "bench-signature.txt").write_text("\n".join(lines) + "\n")
    assert m["signed"] / m["b2sum"] <= 1.2, lines
