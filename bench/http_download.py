#!/usr/bin/python3
"""HTTP(S) download benchmark: the tool's downloader against the curl command-line tool and
the pacing floor.

    bench/http_download.py [--build BUILD] [--size-mib 256] [--rounds 5]

All fetch the same file from one nginx on loopback (HTTP on 8080, HTTPS on 8443 with a test
CA) in a private network namespace, into a private tmpfs /tmp (the tool writes its fixed
paths "/tmp/Program.bin", "/tmp/download_stat.log", "/tmp/update_rate.log" there, never into
this machine's /tmp). The test CA is bound over the trust store inside the private mount
namespace, so both clients verify the server with their defaults.

Before the timed rounds one untimed run of the tool under strace counts its 1 ms pauses,
one per chunk the tool wrote (received bytes gathered up to a size taken from the free
memory, at most 4 MiB). The pacing floor is `pace_floor` making that many
pauses and nothing else. Each round runs the three in rotated order; the medians of wall and
CPU time (user + system, from wait4) are reported with their ratios, and written to
BUILD/bench/http_download.json. One more untimed run of the tool and of curl per protocol
gives their peak resident set (GNU time).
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
TRUST_STORE = "/etc/ssl/certs/ca-certificates.crt"
URLS = {"http": "http://localhost:8080/Program.bin",
        "https": "https://localhost:8443/Program.bin"}
TOOLS = ("update", "curl", "floor")


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def timed(argv):
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv[0]} failed: {p.stderr.read().decode(errors='replace')}")
    return wall, ru.ru_utime + ru.ru_stime


def clean():
    for f in ("/tmp/Program.bin", "/tmp/download_stat.log", "/tmp/update_rate.log",
              "/tmp/curl.bin"):
        if os.path.exists(f):
            os.unlink(f)


def check_size(path, size, who):
    if os.path.getsize(path) != size:
        raise SystemExit(f"{who}: incomplete download")


def count_pauses(driver, url, size):
    """The tool's chunks: one 1 ms pause after each, counted by strace in an untimed run."""
    clean()
    trace = "/tmp/pauses.trace"
    subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e",
                    "trace=nanosleep,clock_nanosleep", driver, "http", url],
                   check=True, stdout=subprocess.DEVNULL)
    check_size("/tmp/Program.bin", size, "update")
    n = sum(1 for line in open(trace) if "nanosleep(" in line)
    os.unlink(trace)
    clean()
    return n


def peak_rss(argv):
    """Peak resident set in KiB of one untimed run (GNU time, whose own small process is what
    the program starts from)."""
    clean()
    out = "/tmp/rss.txt"
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out, *argv], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    kib = int(open(out).read().split()[-1])
    os.unlink(out)
    clean()
    return kib


def write_nginx_conf(work):
    (work / "nginx.conf").write_text(f"""
daemon off; master_process off; worker_processes 1; user root;
error_log {work}/error.log; pid {work}/nginx.pid;
events {{ worker_connections 16; }}
http {{
    access_log off; default_type application/octet-stream; sendfile on;
    client_body_temp_path {work}/body; proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi; uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
    server {{ listen 127.0.0.1:8080; root {work}/www; }}
    server {{ listen 127.0.0.1:8443 ssl; server_name localhost; root {work}/www;
             ssl_certificate {work}/pki/server.crt; ssl_certificate_key {work}/pki/server.key; }}
}}
""")


def keep_tree_in_view(args):
    """The private tmpfs over /tmp would hide a tree that lives under /tmp (its build, the
    driver, the work directory): the old /tmp stays reachable at a mount point of this
    namespace outside it, and the paths are moved there."""
    paths = [Path(args.work), Path(args.driver), Path(args.floor)]
    if not any(p.is_relative_to("/tmp") for p in paths):
        return
    hold = next(d for d in ("/mnt", "/media", "/srv", "/opt")
                if os.path.isdir(d) and not any(p.is_relative_to(d) for p in paths))
    subprocess.run(["mount", "--bind", "/tmp", hold], check=True)
    for name in ("work", "driver", "floor"):
        p = Path(getattr(args, name))
        if p.is_relative_to("/tmp"):
            setattr(args, name, str(Path(hold) / p.relative_to("/tmp")))


def inner(args):
    # private /tmp and /var/log for the tool's fixed paths; loopback up for the peer; the
    # test CA as the trust store of both clients
    keep_tree_in_view(args)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g", "tmpfs", "/tmp"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/log"], check=True)
    subprocess.run(["mount", "--bind", str(Path(args.work) / "pki" / "ca.crt"), TRUST_STORE],
                   check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = Path(args.work)
    write_nginx_conf(work)
    nginx = subprocess.Popen(["nginx", "-p", str(work), "-c", str(work / "nginx.conf"),
                              "-e", str(work / "error.log")])
    try:
        for _ in range(500):
            if port_open(8080) and port_open(8443):
                break
            time.sleep(0.01)
        size = (work / "www" / "Program.bin").stat().st_size
        pauses = {p: count_pauses(args.driver, url, size) for p, url in URLS.items()}
        rss = {p: {"update": peak_rss([args.driver, "http", url]),
                   "curl": peak_rss(["curl", "-sS", "-o", "/tmp/curl.bin", url])}
               for p, url in URLS.items()}
        results = {p: {t: [] for t in TOOLS} for p in URLS}
        for r in range(args.rounds):
            for proto, url in URLS.items():
                order = TOOLS[r % 3:] + TOOLS[:r % 3]
                for tool in order:
                    clean()
                    if tool == "update":
                        results[proto][tool].append(timed([args.driver, "http", url]))
                        check_size("/tmp/Program.bin", size, "update")
                    elif tool == "curl":
                        results[proto][tool].append(
                            timed(["curl", "-sS", "-o", "/tmp/curl.bin", url]))
                        check_size("/tmp/curl.bin", size, "curl")
                    else:
                        results[proto][tool].append(
                            timed([args.floor, str(pauses[proto])]))
        clean()
        print(json.dumps({"pauses": pauses, "rss": rss, "results": results}))
    finally:
        nginx.terminate()
        nginx.wait()


def make_pki(d):
    d.mkdir(parents=True)

    def ossl(*a):
        subprocess.run(["openssl", *a], cwd=d, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ossl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
         "-subj", "/CN=bench test CA", "-addext", "basicConstraints=critical,CA:TRUE")
    ossl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (d / "ext.cnf").write_text("subjectAltName=DNS:localhost\n")
    ossl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "ext.cnf")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(REPO / "build"))
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--work", help=argparse.SUPPRESS)
    ap.add_argument("--driver", help=argparse.SUPPRESS)
    ap.add_argument("--floor", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inner:
        return inner(args)

    build = Path(args.build).resolve()
    driver = build / "tests" / "drivers" / "transfer_driver"
    floor = build / "bench" / "pace_floor"
    for exe in (driver, floor):
        if not exe.exists():
            raise SystemExit(f"{exe} not built")
    work = build / "bench" / "http-work"
    shutil.rmtree(work, ignore_errors=True)
    (work / "www").mkdir(parents=True)
    make_pki(work / "pki")
    with open(work / "www" / "Program.bin", "wb") as f:
        for _ in range(args.size_mib):
            f.write(os.urandom(1024 * 1024))
    out = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private",
                          sys.executable, __file__, "--inner", "--work", str(work),
                          "--driver", str(driver), "--floor", str(floor),
                          "--rounds", str(args.rounds)],
                         check=True, capture_output=True, text=True)
    got = json.loads(out.stdout.strip().splitlines()[-1])
    shutil.rmtree(work, ignore_errors=True)

    mib = args.size_mib
    report = {"size_mib": mib, "rounds": args.rounds, "pauses": got["pauses"],
              "raw": got["results"]}
    print(f"HTTP(S) download, {mib} MiB on loopback, median of {args.rounds} rotated rounds")
    print(f"{'':6} {'':7} {'wall s':>8} {'CPU s':>8} {'MiB/s':>8}")
    for proto, res in got["results"].items():
        med = {t: (statistics.median(w for w, _ in v), statistics.median(c for _, c in v))
               for t, v in res.items()}
        rep = {t: {"wall_s": w, "cpu_s": c, "mib_per_s": mib / w} for t, (w, c) in med.items()}
        rep["pauses"] = got["pauses"][proto]
        rep["peak_rss_kib"] = got["rss"][proto]
        rep["update_over_curl"] = med["update"][0] / med["curl"][0]
        rep["update_over_floor"] = med["update"][0] / med["floor"][0] if med["floor"][0] else None
        walls = [u / c for (u, _), (c, _) in zip(res["update"], res["curl"])]
        rep["update_over_curl_range"] = [min(walls), max(walls)]
        report[proto] = rep
        for t in TOOLS:
            r = rep[t]
            print(f"{proto:6} {t:7} {r['wall_s']:8.2f} {r['cpu_s']:8.2f} {r['mib_per_s']:8.1f}")
        fl = f"{rep['update_over_floor']:.2f}x" if rep["update_over_floor"] else "n/a"
        print(f"{proto:6} update/curl wall {rep['update_over_curl']:.2f}x"
              f" (rounds {min(walls):.2f}-{max(walls):.2f}), update/floor {fl},"
              f" chunks (1 ms pauses) {rep['pauses']}"
              f" = {mib * 1024 / max(rep['pauses'], 1):.0f} KiB per chunk;"
              f" peak RSS update {rep['peak_rss_kib']['update']} KiB,"
              f" curl {rep['peak_rss_kib']['curl']} KiB")
    (build / "bench").mkdir(exist_ok=True)
    (build / "bench" / "http_download.json").write_text(json.dumps(report, indent=2) + "\n")
    print("(update pauses 1 ms after every chunk it writes and hashes, by design: that bounds"
          " the load a download puts on the device)")


if __name__ == "__main__":
    main()
