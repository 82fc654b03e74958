"""Benchmark in the device sandbox (run with -m bench, or bench/signature.sh): a check-only
run of a signed 256 MiB package cached in RAM with the signed build (one read pass: the
BLAKE2b-512 hash of the signature and the payload CRC together, then the Ed25519 checks)
against GNU coreutils' b2sum (BLAKE2b-512) of the same file, timed back to back in one
sandbox, rounds alternating the order; the keyless build's check-only run of the same
package (CRC only) is shown beside them. The figures are printed and left in
build/bench-signature.txt."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import pkgbuild
from test_bench_package import medians
from test_install import device as install_device
from test_signature import KEYS, SIGNED_BIN

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
MIB = 256
REPO = Path(__file__).resolve().parents[2]
B2SUM = Path("/usr/bin/b2sum")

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
for i in $(seq {rounds}); do
    if [ $((i % 2)) = 1 ]; then
        timed signed signed; timed b2sum b2sum /tmp/pkg/Program.bin; timed plain plain
    else
        timed plain plain; timed b2sum b2sum /tmp/pkg/Program.bin; timed signed signed
    fi
done
"""


@pytest.fixture(autouse=True)
def _only_when_asked(request):
    if "bench" not in (request.config.getoption("-m") or ""):
        pytest.skip("benchmark: run with -m bench")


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
    sandbox.put("/usr/bin/b2sum", B2SUM.read_bytes(), 0o755)
    res = sandbox.run(["sh", "-c", TIMES.format(rounds=ROUNDS) + "cat /tmp/times"],
                      timeout=1200)
    assert res.rc == 0, res.stdout + res.stderr
    m = medians(res.stdout)
    ratio = m["signed"] / m["b2sum"]
    line = (f"check-only run of a signed cached {MIB} MiB package: signed build "
            f"{m['signed']:.3f} s, GNU b2sum {m['b2sum']:.3f} s (ratio {ratio:.2f}); "
            f"keyless build (CRC only) {m['plain']:.3f} s "
            f"(medians of {ROUNDS} rounds of 3 runs each)")
    print("\n" + line, file=sys.stderr)
    (REPO / "build" / "bench-signature.txt").write_text(line + "\n")
    assert ratio <= 1.2, line
