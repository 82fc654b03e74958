"""A fleet rehearsal: N devices, each in its own network and mount namespace with its own root
(an overlay over one prepared sandbox root) and its own RAM /tmp, on one bridge with one
server behind a shaped link.

    fleet = Fleet(devices=20, package=data, link_mbit=400, delay_ms=10)
    run = fleet.run(["update", "-nimbus", fleet.url, "all", "-check"])
    run.results        [(code, token) or None per device]  from /tmp/update_result.log
    run.server_bytes   bytes the server sent: the bridge's transmitted bytes less 66 bytes of
                       headers a packet (a server stopped mid-answer logs nothing of it);
                       run.logged_bytes its access log's sum; run.ideal_bytes = N x size
    run.seconds        from the common start until the last device ended
    run.ideal_seconds  N x size / link rate

Layout, all inside one `unshare --net --mount` (nothing is left on the host):

    bridge br0 10.77.0.1/16, root qdisc netem (rate, delay, loss) shaping what the server
      sends; nginx on 10.77.0.1:80 (limit_rate per connection when asked) or the Python peer
      of http_peer.py (cuts, for answers nginx cannot give); dnsmasq answering "fw.fleet"
    device i: `unshare --net --mount`, a veth on the bridge (10.77.x.y), an overlay root
      whose upper directory is the device's own (its persistent files survive a second run:
      a reboot), then `unshare --pid --fork` chroot ROOT /init ARGV (the sandbox's PID 1,
      which mounts a fresh tmpfs /tmp), or a command on the host's tools (a curl baseline)

Scenario controls of `run`: restart_at / down_for (seconds after the common start: the
server is stopped and started again), loss_pct, and `host_cmd` for a baseline that runs the
host's curl in the device's namespace instead of the device's root.
Needs root, iproute2, tc (sch_netem; without it sch_tbf and nftables, and no added delay),
nginx, dnsmasq and overlayfs.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from sandbox import run_outer_namespace

HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"
SERVER_IP = "10.77.0.1"
HOST_NAME = "fw.fleet"
PERSISTENT = "/var/runtime/log/update_last_result.log"

DEVICE_SH = r"""
set -e
i=$1; W=$2; LOWER=$3; shift 3
while ! ip link show p$i >/dev/null 2>&1; do sleep 0.1; done
ip link set lo up
ip link set p$i name eth0
ip addr add 10.77.$((1 + i / 250)).$((1 + i % 250))/16 dev eth0
ip link set eth0 up
D=$W/dev$i
mkdir -p $D/up $D/work $D/root
mount -t overlay overlay -o lowerdir=$LOWER,upperdir=$D/up,workdir=$D/work $D/root
touch $W/ready$i
# one line of the start FIFO each: every device starts at the same instant, without polling
read -r go <$W/go
date +%s.%N >$D/t0
if [ -n "$HOST_CMD" ]; then
    mkdir -p $D/tmp && mount -t tmpfs tmpfs $D/tmp
    cd $D/tmp
    set +e
    sh -c "$HOST_CMD" >$D/host.out 2>&1
    echo $? >$D/host.rc
    date +%s.%N >$D/t1
    sha256sum Program.bin 2>/dev/null | cut -d' ' -f1 >$D/host.sha || true
else
    set +e
    unshare --pid --fork --kill-child --mount --propagation private chroot $D/root /init "$@"
fi
"""


@dataclass
class FleetRun:
    results: list
    persistent: list
    host: list
    server_bytes: int
    ideal_bytes: int
    seconds: float
    ideal_seconds: float
    requests: int
    attempts: list = field(default_factory=list)
    shaping: str = ""
    logged_bytes: int = 0
    log: str = ""

    def correct(self, token: str = "verified") -> int:
        return sum(1 for r in self.results if r == (0, token))


@dataclass
class Fleet:
    devices: int
    package: bytes
    lower: Path                     # the prepared device root (a Sandbox's root)
    link_mbit: int = 400            # 50 MiB/s
    delay_ms: int = 10
    server: str = "nginx"           # or "peer" (http_peer.py)
    limit_rate: str | None = None   # nginx limit_rate per connection, e.g. "1m"
    work: Path | None = None        # kept across runs: the devices' persistent files
    mtu: int = 1500                 # of the bridge and every device's link
    _runs: int = field(default=0, init=False)

    def __post_init__(self):
        if self.work is None:
            self.work = Path(tempfile.mkdtemp(prefix="update-fleet-"))
        self.work = Path(self.work)
        (self.work / "www").mkdir(parents=True, exist_ok=True)
        (self.work / "www" / "Program.bin").write_bytes(self.package)

    def url(self, query: str = "", host: str = SERVER_IP) -> str:
        return f"http://{host}/Program.bin" + (f"?{query}" if query else "")

    def run(self, argv, timeout: float = 300, restart_at: float | None = None,
            down_for: float = 2.0, loss_pct: float = 0, host_cmd: str | None = None,
            replace_at: float | None = None, replacement: bytes | None = None) -> FleetRun:
        self._runs += 1
        if argv and argv[0] == "update":
            # the package goes when the tool has ended: PID 1 copies /tmp out of each device
            argv = ["sh", "-c", 'update "$@"; rc=$?; rm -f /tmp/Program.bin*; exit $rc',
                    "update", *argv[1:]]
        conf = {
            "work": str(self.work), "run": self._runs, "devices": self.devices,
            "lower": str(self.lower), "argv": [str(a) for a in argv], "timeout": timeout,
            "link_mbit": self.link_mbit, "delay_ms": self.delay_ms, "loss_pct": loss_pct,
            "server": self.server, "limit_rate": self.limit_rate,
            "restart_at": restart_at, "down_for": down_for, "host_cmd": host_cmd,
            "replace_at": replace_at, "mtu": self.mtu,
        }
        if replacement is not None:
            (self.work / "replacement.bin").write_bytes(replacement)
        (self.work / "www" / "Program.bin").write_bytes(self.package)
        conf_path = self.work / f"conf-{self._runs}.json"
        conf_path.write_text(json.dumps(conf))
        out = self.work / f"result-{self._runs}.json"
        run_outer_namespace(Path(__file__), conf_path, self.work / f"outer-{self._runs}.log",
                            timeout + 60)
        text = (self.work / f"outer-{self._runs}.log").read_text(errors="replace")
        if not out.exists():
            raise RuntimeError("fleet run left no result\n" + text[-4000:])
        r = json.loads(out.read_text())
        if r.get("error"):
            raise RuntimeError(r["error"] + "\n" + text[-4000:])
        size = len(self.package)
        return FleetRun(
            results=[tuple(x) if x else None for x in r["results"]],
            persistent=r["persistent"], host=r["host"], server_bytes=r["server_bytes"],
            ideal_bytes=self.devices * size, seconds=r["seconds"],
            ideal_seconds=self.devices * size / (self.link_mbit * 1e6 / 8),
            requests=r["requests"], attempts=r["attempts"], shaping=r["shaping"],
            logged_bytes=r["logged_bytes"], log=text)

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)


# --- inside the outer namespace ---------------------------------------------------------------

def _sh(*args, check=True):
    return subprocess.run([str(a) for a in args], check=check, capture_output=True, text=True)


def _nginx_conf(prefix: Path, root: Path, limit_rate: str | None) -> Path:
    limit = f"limit_rate {limit_rate};" if limit_rate else ""
    conf = prefix / "nginx.conf"
    conf.write_text(f"""
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 8192;
user root;
error_log {prefix}/error.log warn;
pid {prefix}/nginx.pid;
events {{ worker_connections 4096; }}
http {{
    log_format fleet '$status "$http_range" $bytes_sent $request_time';
    access_log {prefix}/access.log fleet;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    sendfile on;
    keepalive_timeout 30;
    server {{
        listen {SERVER_IP}:80 backlog=4096;
        root {root};
        {limit}
    }}
}}
""")
    return conf


class _Server:
    def __init__(self, conf: dict, prefix: Path):
        self.conf = conf
        self.prefix = prefix
        self.proc = None
        self.peer_log = prefix / "peer.log"

    def start(self):
        root = Path(self.conf["work"]) / "www"
        if self.conf["server"] == "nginx":
            nconf = _nginx_conf(self.prefix, root, self.conf["limit_rate"])
            argv = ["nginx", "-p", str(self.prefix), "-c", str(nconf)]
        else:
            argv = [PYTHON, str(HERE / "http_peer.py"), "--root", str(root), "--port", "80",
                    "--log", str(self.peer_log), "--bind", SERVER_IP]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                     stdout=open(self.prefix / "server.out", "ab"),
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not _listening(80):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("server did not come up: "
                                   + (self.prefix / "server.out").read_text(errors="replace"))
            time.sleep(0.01)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def sent(self) -> tuple[int, int]:
        """(bytes sent, requests) from the access log."""
        total = requests = 0
        if self.conf["server"] == "nginx":
            p = self.prefix / "access.log"
            for line in (p.read_text().splitlines() if p.exists() else []):
                f = line.split()
                total += int(f[-2])
                requests += 1
        else:
            p = self.peer_log
            for line in (p.read_text().splitlines() if p.exists() else []):
                e = json.loads(line)
                if e["event"] == "end":
                    total += e["sent"]
                    requests += 1
        return total, requests


def _shape(conf: dict) -> str:
    """Shapes what the server side sends into the bridge: netem (rate, delay, loss) where the
    kernel has it; else tbf for the rate and an nftables rule dropping at random for the
    loss, with no added delay. Returns what was set up."""
    netem = ["tc", "qdisc", "add", "dev", "br0", "root", "netem", "delay",
             f"{conf['delay_ms']}ms", "rate", f"{conf['link_mbit']}mbit", "limit", "100000"]
    if conf["loss_pct"]:
        netem += ["loss", f"{conf['loss_pct']}%"]
    if _sh(*netem, check=False).returncode == 0:
        return " ".join(netem[5:])
    _sh("tc", "qdisc", "add", "dev", "br0", "root", "tbf", "rate", f"{conf['link_mbit']}mbit",
        "burst", "256kb", "latency", "200ms")
    what = f"tbf rate {conf['link_mbit']}mbit (no netem: no added delay)"
    if conf["loss_pct"]:
        rules = ("table inet fleet {\n chain out {\n  type filter hook output priority 0;\n"
                 f'  oifname "br0" numgen random mod 1000 < {int(conf["loss_pct"] * 10)} drop\n'
                 " }\n}\n")
        subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True)
        what += f", nftables random drop {conf['loss_pct']}%"
    return what


def _listening(port: int) -> bool:
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        f = line.split()
        if int(f[1].rsplit(":", 1)[1], 16) == port and f[3] == "0A":
            return True
    return False


def _netns(pid: int) -> str | None:
    try:
        return os.readlink(f"/proc/{pid}/ns/net")
    except OSError:
        return None


def _read(p: Path) -> str | None:
    try:
        return p.read_text()
    except OSError:
        return None


def _outer(conf: dict) -> dict:
    work = Path(conf["work"])
    run = conf["run"]
    ram = work / f"ram-{run}"
    ram.mkdir(exist_ok=True)
    _sh("mount", "-t", "tmpfs", "tmpfs", ram)
    devs = work / "devices"  # on disk, kept across runs: each device's persistent files
    devs.mkdir(exist_ok=True)
    for f in devs.glob("ready*"):
        f.unlink()
    for d in (d for d in devs.glob("dev*") if d.is_dir()):
        # the last run's records and RAM files go; the device's persistent files stay
        shutil.rmtree(d / "up" / "standin", ignore_errors=True)
        shutil.rmtree(d / "up" / "var" / "log", ignore_errors=True)
        for f in ("t0", "t1", "host.rc", "host.sha", "host.out"):
            (d / f).unlink(missing_ok=True)
    (devs / "go").unlink(missing_ok=True)
    os.mkfifo(devs / "go")
    # held open from here on, so a device that opens it late still finds its line
    go = os.open(devs / "go", os.O_RDWR)
    _sh("ip", "link", "set", "lo", "up")
    _sh("ip", "link", "add", "br0", "type", "bridge")
    _sh("ip", "addr", "add", f"{SERVER_IP}/16", "dev", "br0")
    _sh("ip", "link", "set", "br0", "mtu", conf.get("mtu", 1500), "up")
    shaping = _shape(conf)
    prefix = ram / "server"
    prefix.mkdir()
    server = _Server(conf, prefix)
    server.start()
    dns = subprocess.Popen(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                            "--bind-interfaces", f"--listen-address={SERVER_IP}",
                            f"--address=/{HOST_NAME}/{SERVER_IP}", "--user=root",
                            f"--pid-file={prefix}/dnsmasq.pid", "--cache-size=0"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ)
    if conf["host_cmd"]:
        env["HOST_CMD"] = conf["host_cmd"]
    procs = []
    for i in range(conf["devices"]):
        p = subprocess.Popen(["unshare", "--net", "--mount", "--propagation", "private",
                              "sh", "-c", DEVICE_SH, "device", str(i), str(devs),
                              conf["lower"], *conf["argv"]],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=open(devs / f"dev{i}.err", "wb"), env=env)
        # the veth can only go into the device's namespace once unshare has made it
        own = os.readlink("/proc/self/ns/net")
        while p.poll() is None and _netns(p.pid) in (own, None):
            time.sleep(0.005)
        _sh("ip", "link", "add", f"v{i}", "mtu", conf.get("mtu", 1500), "type", "veth", "peer", "name",
            f"p{i}", "mtu", conf.get("mtu", 1500))
        _sh("ip", "link", "set", f"p{i}", "netns", p.pid)
        _sh("ip", "link", "set", f"v{i}", "master", "br0", "up")
        procs.append(p)
    deadline = time.monotonic() + 300
    waiting = set(range(len(procs)))
    while waiting:
        waiting = {i for i in waiting if not (devs / f"ready{i}").exists()}
        dead = [i for i in waiting if procs[i].poll() is not None]
        if dead or (waiting and time.monotonic() > deadline):
            i = (dead or sorted(waiting))[0]
            raise RuntimeError(f"device {i} did not come up (exit {procs[i].poll()}): "
                               + (_read(devs / f"dev{i}.err") or ""))
        time.sleep(0.05)
    t0 = time.time()
    os.write(go, b"go\n" * len(procs))
    events = []
    if conf["restart_at"] is not None:
        events.append((conf["restart_at"], "stop"))
        events.append((conf["restart_at"] + conf["down_for"], "start"))
    if conf["replace_at"] is not None:
        events.append((conf["replace_at"], "replace"))
    events.sort()
    end = time.monotonic() + conf["timeout"]
    while any(p.poll() is None for p in procs) and time.monotonic() < end:
        now = time.time() - t0
        while events and events[0][0] <= now:
            _, what = events.pop(0)
            if what == "stop":
                server.stop()
            elif what == "start":
                server.start()
            else:
                os.replace(work / "replacement.bin", work / "www" / "Program.bin")
        time.sleep(0.05)
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait()
    os.close(go)
    server.stop()
    dns.terminate()
    results, persistent, host, attempts = [], [], [], []
    last = t0
    for i in range(conf["devices"]):
        d = devs / f"dev{i}"
        result_file = d / "up" / "standin" / "run" / "final" / "tmp" / "update_result.log"
        t1 = _read(d / "t1")
        if t1:
            last = max(last, float(t1))
        elif result_file.exists():
            # the tool's end: the result file keeps its time through the copy PID 1 makes
            last = max(last, result_file.stat().st_mtime)
        line = _read(result_file)
        if line and len(line.split()) == 2:
            code, token = line.split()
            results.append([int(code), token])
        else:
            results.append(None)
        persistent.append(_read(d / "up" / PERSISTENT.lstrip("/")))
        log = _read(d / "up" / "var" / "log" / "update.log") or ""
        attempts.append(1 + log.count("Http request "))
        rc, sha = _read(d / "host.rc"), _read(d / "host.sha")
        host.append([int(rc) if rc else None, (sha or "").strip()] if rc is not None else None)
    logged, requests = server.sent()
    # What the server put on the link, less each packet's Ethernet, IP and TCP headers (with
    # timestamps): a server stopped mid-answer logs none of what it had sent.
    tx = json.loads(_sh("ip", "-j", "-s", "link", "show", "dev", "br0").stdout)[0]
    tx = tx["stats64"]["tx"]
    sent = tx["bytes"] - 66 * tx["packets"]
    return {"results": results, "persistent": persistent, "host": host, "server_bytes": sent,
            "shaping": shaping, "logged_bytes": logged,
            "attempts": attempts,
            "requests": requests, "seconds": last - t0}


def _outer_main(conf_path: str) -> int:
    conf = json.loads(Path(conf_path).read_text())
    out = Path(conf["work"]) / f"result-{conf['run']}.json"
    try:
        r = _outer(conf)
    except Exception as e:  # reported by the host side
        import traceback
        r = {"error": f"{type(e).__name__}: {e}\n{traceback.format_exc()}"}
    out.write_text(json.dumps(r))
    return 0


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--outer":
    sys.exit(_outer_main(sys.argv[2]))
