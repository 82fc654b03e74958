"""Benchmark in the device sandbox (run with -m bench, or bench/cloud.sh): a check-only cloud
update of a signed 128 MiB package with the signed build (the whole run: the download, the
payload CRC and the signature's hash taken as the bytes are written, the signature check)
against the curl command-line tool downloading the same file into the sandbox's RAM /tmp,
from one nginx on loopback: at full loopback speed and behind nginx's limit_rate 125m. Each
round times both in rotated order; the figures are medians with their range, ratios taken
round by round. The tool's chunk count comes from its log. The keyless build's check-only
cloud run is shown beside them. The figures are printed and left in build/bench-cloud.txt;
whether the targets (at most 1.6 times curl at loopback speed, 1.1 behind the limit) are met
is printed, not asserted: at loopback speed the two BLAKE2b hashes of the package on the one
thread that downloads are the floor (bench/README.md). UPDATE_SIGNED_BUILD_DIR names another
signed build to measure (an earlier commit's, for a before figure)."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import pkgbuild
from benchstats import medians, ratios, rounds, spread
from sandbox import _loaded_libs
from test_install import device as install_device
from test_signature import KEYS, SIGNED_BIN
from transfer_peers import nginx_service

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
MIB = 128
REPO = Path(__file__).resolve().parents[2]
CURL = Path("/usr/bin/curl")
LINKS = {"loopback": 8080, "limited": 8081}

TIMES = """
now() {{ sed -n 's/^now at \\([0-9]*\\) nsecs$/\\1/p' /realproc/timer_list | head -1; }}
clean() {{ rm -f /tmp/Program.bin /tmp/Program.bin.part /tmp/Program.bin.minisig /tmp/x; }}
timed() {{
    name=$1; shift
    clean
    t0=$(now)
    "$@" >/dev/null 2>/tmp/err || {{ cat /tmp/err; exit 1; }}
    t1=$(now)
    echo "$name $t0 $t1" >>/tmp/times
}}
signed() {{ update -nimbus http://127.0.0.1:$1/Program.bin all -check; }}
plain() {{ update-plain -nimbus http://127.0.0.1:$1/Program.bin all -check; }}
fetch() {{ curl -sS -o /tmp/x http://127.0.0.1:$1/Program.bin; }}
for i in $(seq {rounds}); do
    for link in "loopback 8080" "limited 8081"; do
        set -- $link
        case $((i % 3)) in
        1) timed signed-$1 signed $2; timed curl-$1 fetch $2; timed plain-$1 plain $2 ;;
        2) timed curl-$1 fetch $2; timed plain-$1 plain $2; timed signed-$1 signed $2 ;;
        0) timed plain-$1 plain $2; timed signed-$1 signed $2; timed curl-$1 fetch $2 ;;
        esac
    done
done
"""


def load_average() -> str:
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


@pytest.mark.bench
def test_bench_cloud_check_against_curl(sandbox, tmp_path):
    install_device(sandbox)
    www = tmp_path / "www"
    www.mkdir()
    pkg = www / "Program.bin"
    pkg.write_bytes(pkgbuild.build({pkgbuild.PROGRAM: os.urandom(MIB << 20)}))
    subprocess.run(["minisign", "-S", "-s", KEYS / "release.key", "-m", pkg], check=True,
                   capture_output=True, stdin=subprocess.DEVNULL)
    for f in www.iterdir():
        f.chmod(0o644)
    sandbox.put("/bin/update-plain", (sandbox.root / "bin" / "update").read_bytes(), 0o755)
    sandbox.put("/bin/update", SIGNED_BIN.read_bytes(), 0o755)
    for lib in sorted(_loaded_libs(CURL)):
        sandbox.put(lib, Path(lib).read_bytes(), 0o755)
    sandbox.put("/usr/bin/curl", CURL.read_bytes(), 0o755)
    sandbox.symlink("/bin/pidof", "busybox.real")
    limited = f"""
    server {{
        listen 127.0.0.1:{LINKS['limited']};
        root {www};
        limit_rate 125m;
    }}"""
    web = nginx_service(www, tmp_path / "nginx", LINKS["loopback"], more=limited)
    load_before = load_average()
    script = TIMES.format(rounds=ROUNDS) + "cat /tmp/times; echo @log; cat /var/log/update.log"
    res = sandbox.run(["sh", "-c", script], services=[web], timeout=1800)
    assert res.rc == 0, res.stdout + res.stderr
    times, log = res.stdout.split("@log\n", 1)
    runs = rounds(times)
    chunks = sorted({int(n) for n in re.findall(r"Http download: \d+ bytes in (\d+) chunks", log)})
    checked = log.count("checked as it was downloaded")
    lines = [f"check-only cloud update of a signed {MIB} MiB package from nginx, against curl "
             f"-o into the RAM /tmp (median, range, rounds; host load average {load_before} "
             f"before, {load_average()} after):",
             f"  chunks per download: {chunks}; runs that took the download's pass: {checked}"]
    verdict = {}
    for link, target in (("loopback", 1.6), ("limited", 1.1)):
        r = ratios(runs, f"signed-{link}", f"curl-{link}")
        verdict[link] = (medians({"r": r})["r"], target)
        lines += [f"  {link}: signed build {spread(runs[f'signed-{link}'], ' s')}, "
                  f"curl {spread(runs[f'curl-{link}'], ' s')}, keyless build "
                  f"{spread(runs[f'plain-{link}'], ' s')}",
                  f"    signed / curl {spread(r)} (target at most {target}: "
                  f"{'met' if verdict[link][0] <= target else 'not met'})",
                  f"    keyless / curl {spread(ratios(runs, f'plain-{link}', f'curl-{link}'))}"]
    print("\n" + "\n".join(lines), file=sys.stderr)
    (REPO / "build" / "bench-cloud.txt").write_text("\n".join(lines) + "\n")
    # every signed and keyless run took the package from its download, none read it again
    assert checked == 2 * ROUNDS * 2, log[-2000:]
