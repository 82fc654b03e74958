#!/usr/bin/python3
"""HTTP download benchmark: the tool's downloader against the curl command-line tool.

    bench/http_download.py [--build BUILD] [--size-mib 256] [--runs 3]

Both fetch the same file from one nginx on 127.0.0.1 in a private network namespace, into a
private tmpfs /tmp (the tool writes its fixed paths "/tmp/Program.bin",
"/tmp/download_stat.log", "/tmp/update_rate.log" there, never into this machine's /tmp).
Runs alternate between the two; the medians of wall time and CPU time (user + system, from
wait4) are reported with their ratios, and written to BUILD/bench/http_download.json.
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def timed(argv, env=None):
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv[0]} failed: {p.stderr.read().decode(errors='replace')}")
    return wall, ru.ru_utime + ru.ru_stime


def inner(args):
    # private /tmp and /var/log for the tool's fixed paths; loopback up for the peer
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g", "tmpfs", "/tmp"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/log"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = Path(args.work)
    nginx = subprocess.Popen(["nginx", "-p", str(work), "-c", str(work / "nginx.conf"),
                              "-e", str(work / "error.log")])
    try:
        for _ in range(500):
            if port_open(8080):
                break
            time.sleep(0.01)
        url = "http://127.0.0.1:8080/Program.bin"
        size = (work / "www" / "Program.bin").stat().st_size
        results = {"update": [], "curl": []}
        for _ in range(args.runs):
            for f in ("/tmp/Program.bin", "/tmp/download_stat.log", "/tmp/update_rate.log"):
                if os.path.exists(f):
                    os.unlink(f)
            results["update"].append(timed([args.driver, "http", url]))
            if os.path.getsize("/tmp/Program.bin") != size:
                raise SystemExit("update: incomplete download")
            os.unlink("/tmp/Program.bin")
            results["curl"].append(timed(["curl", "-sS", "-o", "/tmp/curl.bin", url]))
            if os.path.getsize("/tmp/curl.bin") != size:
                raise SystemExit("curl: incomplete download")
            os.unlink("/tmp/curl.bin")
        print(json.dumps(results))
    finally:
        nginx.terminate()
        nginx.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(REPO / "build"))
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--work", help=argparse.SUPPRESS)
    ap.add_argument("--driver", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inner:
        return inner(args)

    build = Path(args.build).resolve()
    driver = build / "tests" / "drivers" / "transfer_driver"
    if not driver.exists():
        raise SystemExit(f"{driver} not built")
    work = build / "bench" / "http-work"
    shutil.rmtree(work, ignore_errors=True)
    (work / "www").mkdir(parents=True)
    with open(work / "www" / "Program.bin", "wb") as f:
        for _ in range(args.size_mib):
            f.write(os.urandom(1024 * 1024))
    (work / "nginx.conf").write_text(f"""
daemon off; master_process off; worker_processes 1; user root;
error_log {work}/error.log; pid {work}/nginx.pid;
events {{ worker_connections 16; }}
http {{
    access_log off; default_type application/octet-stream; sendfile on;
    client_body_temp_path {work}/body; proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi; uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
    server {{ listen 127.0.0.1:8080; root {work}/www; }}
}}
""")
    out = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private",
                          sys.executable, __file__, "--inner", "--work", str(work),
                          "--driver", str(driver), "--runs", str(args.runs)],
                         check=True, capture_output=True, text=True)
    results = json.loads(out.stdout.strip().splitlines()[-1])
    shutil.rmtree(work, ignore_errors=True)

    med = {k: (statistics.median(w for w, _ in v), statistics.median(c for _, c in v))
           for k, v in results.items()}
    mib = args.size_mib
    report = {
        "size_mib": mib, "runs": args.runs, "raw": results,
        "update": {"wall_s": med["update"][0], "cpu_s": med["update"][1],
                   "mib_per_s": mib / med["update"][0]},
        "curl": {"wall_s": med["curl"][0], "cpu_s": med["curl"][1],
                 "mib_per_s": mib / med["curl"][0]},
        "wall_ratio": med["update"][0] / med["curl"][0],
        "cpu_ratio": med["update"][1] / med["curl"][1] if med["curl"][1] else None,
    }
    (build / "bench").mkdir(exist_ok=True)
    (build / "bench" / "http_download.json").write_text(json.dumps(report, indent=2) + "\n")
    print(f"HTTP download, {mib} MiB on loopback, median of {args.runs} runs")
    print(f"{'':8} {'wall s':>8} {'CPU s':>8} {'MiB/s':>8}")
    for k in ("update", "curl"):
        r = report[k]
        print(f"{k:8} {r['wall_s']:8.2f} {r['cpu_s']:8.2f} {r['mib_per_s']:8.1f}")
    cpu = f"{report['cpu_ratio']:.2f}" if report["cpu_ratio"] else "n/a"
    print(f"ratio update/curl: wall {report['wall_ratio']:.1f}x, CPU {cpu}x")
    print("(update pauses 1 ms after every received chunk and writes it unbuffered, by design:"
          " that bounds the load a download puts on the device)")


if __name__ == "__main__":
    main()
