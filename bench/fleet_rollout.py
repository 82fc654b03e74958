#!/usr/bin/python3
"""Fleet rehearsal benchmark: N devices (own network namespace, root and RAM /tmp each) run a
check-only cloud update of one package from one server behind a shaped link, against the
named baseline `curl --retry 5 --retry-all-errors` in the same run, in each scenario:

    clean     nginx, the whole link
    restart   nginx at 1 MiB/s a connection, stopped 5 s after the start for 2 s
    cut       a server that closes every answer after 4 MiB

Reports per scenario and client: devices correct (the tool: "0 verified" in its result file;
curl: exit 0 and the package's SHA-256), server bytes / ideal (N x size), time / ideal
(N x size / link rate). Needs root and the build (devkit/setup).

    /usr/bin/python3 bench/fleet_rollout.py --devices 50 --scenarios restart,cut
    /usr/bin/python3 bench/fleet_rollout.py --devices 250 --scenarios clean
"""

import argparse
import hashlib
import os
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "system"))

import pkgbuild  # noqa: E402
from fleet import Fleet  # noqa: E402
from sandbox import Sandbox  # noqa: E402
from test_install import device  # noqa: E402

MiB = 1024 * 1024
SCENARIOS = {
    # name: (Fleet settings, URL query, run settings)
    "clean": ({}, "", {}),
    "restart": ({"limit_rate": "1m"}, "", {"restart_at": 5, "down_for": 2}),
    "cut": ({"server": "peer"}, f"abort_after={4 * MiB}", {}),
}
CURL = "curl --retry 5 --retry-all-errors -sS -o Program.bin '{url}'"


def prepared_root() -> Sandbox:
    box = Sandbox()
    device(box)
    box.put("/proc/mtd", "dev:    size   erasesize  name\n" + "".join(
        f'mtd{i}: 02000000 00020000 "p{i}"\n' for i in range(8)))
    run = box.root / "standin" / "run"
    (run / "calls").mkdir(parents=True)
    (run / "conf").write_text("IGNORE_TERM=0\nREBOOT_ON_TERM=0\nDAEMONS=''\nCWD='/'\n"
                              "STDIN_TTY=0\n")
    return box


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--devices", type=int, default=50)
    ap.add_argument("--size-mib", type=int, default=16)
    ap.add_argument("--link-mbit", type=int, default=400)
    ap.add_argument("--scenarios", default="clean,restart,cut")
    ap.add_argument("--mtu", type=int, default=1500)
    args = ap.parse_args()
    box = prepared_root()
    data = pkgbuild.build({pkgbuild.PROGRAM: os.urandom(args.size_mib * MiB - 2 * 4096)})
    sha = hashlib.sha256(data).hexdigest()
    print(f"{args.devices} devices, {len(data) / MiB:.0f} MiB package, link "
          f"{args.link_mbit} Mbit/s, MTU {args.mtu}")
    print(f"{'scenario':8} {'client':6} {'correct':>9} {'bytes/ideal':>12} {'time s':>8} "
          f"{'time/ideal':>11}  tokens")
    try:
        for name in args.scenarios.split(","):
            settings, query, run_kw = SCENARIOS[name]
            for client in ("update", "curl"):
                f = Fleet(devices=args.devices, package=data, lower=box.root,
                          link_mbit=args.link_mbit, mtu=args.mtu, **settings)
                url = f.url(query)
                try:
                    if client == "update":
                        run = f.run(["update", "-nimbus", url, "all", "-check"], timeout=900,
                                    **run_kw)
                        ok = run.correct()
                        tokens = {}
                        for r in run.results:
                            key = f"{r[0]} {r[1]}" if r else "none"
                            tokens[key] = tokens.get(key, 0) + 1
                    else:
                        run = f.run(["true"], timeout=900, host_cmd=CURL.format(url=url),
                                    **run_kw)
                        ok = sum(1 for h in run.host if h and h[0] == 0 and h[1] == sha)
                        tokens = {}
                        for h in run.host:
                            key = f"rc {h[0]}" if h else "none"
                            tokens[key] = tokens.get(key, 0) + 1
                finally:
                    f.close()
                print(f"{name:8} {client:6} {ok:>4}/{args.devices:<4} "
                      f"{run.server_bytes / run.ideal_bytes:>12.3f} {run.seconds:>8.2f} "
                      f"{run.seconds / run.ideal_seconds:>11.3f}  "
                      + ", ".join(f"{k}: {v}" for k, v in sorted(tokens.items())), flush=True)
        print(f"shaping: {run.shaping}; ideal time {run.ideal_seconds:.2f} s")
    finally:
        box.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
