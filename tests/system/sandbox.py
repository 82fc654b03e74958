"""The device sandbox: runs the static `update` as it would run on the device.

Each sandbox is a private copy of the cached rootfs (devkit/mkrootfs.sh: busybox applets,
dash as /bin/sh, recording stand-ins for the device's own tools) with the freshly built
`update` at /bin/update. `run` starts it in new mount, PID and network namespaces:

    unshare --net --mount        lo up, peers (services) started and waited for
      unshare --pid --fork --mount  chroot ROOT /init ARGV...

PID 1 (devkit/standins/init) mounts the real procfs at /realproc, a tmpfs /proc holding the
fake kernel entries and /proc/self -> /realproc/self, a tmpfs /tmp, records every SIGTERM
and the command's exit status. Everything ends with the namespaces; nothing is mounted on
the host.

Fixture `sandbox` (function scope) is a `Sandbox`:

    sandbox.root                          host path of the device's root directory
    sandbox.put(path, data, mode=0o644)   place a file (str or bytes) in the device; paths
                                          under /proc become fake kernel entries, paths
                                          under /tmp are placed on the tmpfs at each start
    sandbox.mkdir(path) / symlink(path, target) / remove(path)
    sandbox.host_path(path)               host path of a device path as the next run sees it
    sandbox.install_update(path)          another copy of the tool (e.g. "/tmp/busybox")
    sandbox.put_standin(path, name)       a recording stand-in at any path ("/tmp/reboot")
    sandbox.record_applet(name)           record a busybox applet's calls ("tftp")
    sandbox.standin_exit(name, code)      exit status of stand-in `name`: an int, or a list
                                          of ints used call by call, the last repeating
    sandbox.run(argv, timeout=30, services=(), stdin=None, pid1_ignores_term=False,
                pid1_reboots=False, daemons=False, env=None, cwd="/",
                allow_timeout=False, stdin_tty=False) -> Result
        argv[0] is looked up in PATH=/bin:/sbin:/usr/bin:/usr/sbin inside the device.
        services: Service peers running beside the device in its network namespace.
        pid1_ignores_term: PID 1 has no SIGTERM handler (the kernel then drops the signal).
        pid1_reboots: the first SIGTERM ends every process, as a real reboot would.
        daemons: start the application processes "daemon" and "core" first.
        A run that outlives `timeout` raises SandboxTimeout unless allow_timeout.
        stdin_tty: standard input is a terminal (a pty); `stdin` is typed into it once the
        command has switched the terminal out of canonical mode, as an operator answering a
        prompt would (input typed earlier would be flushed by the switch).
    sandbox.run_unit_tests(gtest_filter="Sandbox*", timeout=120, **run_kwargs) -> Result

Result:
    rc, stdout, stderr (str), stdout_bytes, stderr_bytes, duration (s), timed_out
    log                 text of /var/log/update.log, None if it never existed
    records             the log split into (date, time, source file, line, message)
    messages(source=None)  the messages of those records (of one source file)
    calls(name)         argv lists of stand-in `name` in call order; argv[0] is the path the
                        stand-in ran as ("/usr/sbin/nandwrite", "/bin/killall")
    all_calls()         [(name, argv)] of every stand-in in call order
    kept(name)          per call of loadtools / flash_tool: bytes of the file it was handed
    sigterms            seconds (since the command started) of each SIGTERM PID 1 received
    rebooted            True when pid1_reboots ended the run (rc is then None)
    tty_echo            (stdin_tty) bytes the terminal itself echoed
    tty_restored        (stdin_tty) True when the terminal modes at the end equal those at
                        the start
    daemons_ended       {"daemon": "TERM", ...}: daemons that a signal ended
    file(path)          bytes of a device file after the run, None if absent (/tmp and /proc
                        as they were at the end of the run; other paths as they are now)
    exists(path), listdir(path)
    ram_copies()        the tool's copies in RAM left in /tmp ("/tmp/memupdate", "/tmp/memupdate.PID")

Stand-ins in the device (devkit/standins; each call recorded, see Result.calls):
    /usr/sbin/nandwrite, nandwrite_mboot, ubiupdatevol, /usr/bin/loadtools, flash_tool,
    /bin/reboot                 record; exit 0 or the chosen status
    /bin/busybox                flashcp / flash_eraseall recorded; other applets run busybox
    /bin/pidof, /bin/killall    the real thing over /realproc (status overridable)
    /bin/mount                  a remount is recorded (exit 0 or chosen); others are real
    /usr/bin/daemon, core       the application (run(daemons=True)); note the signal that
                                ends them
    put_standin(path, name)     any other, e.g. "/tmp/reboot"
    record_applet(name)         a busybox applet ("tftp", "ftpget", ...) recorded, then run;
                                with a chosen status, that status stands in for it

Peers: Service(argv, port, proto="tcp", cwd=None, env=None, name=None) runs on the host side
inside the sandbox's network namespace and is waited for until the port listens;
tftp_service(dir, port=69) and ftp_service(dir, port=2121, user, password) are ready-made.

build_setting(name, default) reads a CMake cache value of the build under test;
UPDATE_BIN and UNIT_BIN are the host paths of the binaries under test.

Environment: UPDATE_BUILD_DIR (default <repo>/build) locates src/update, tests/unit/unit_tests
and the rootfs cache; SANDBOX_KEEP=1 keeps the sandbox directories for a look afterwards.
"""

from __future__ import annotations

import fcntl
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("UPDATE_BUILD_DIR", REPO / "build")).resolve()
UPDATE_BIN = BUILD / "src" / "update"
UNIT_BIN = BUILD / "tests" / "unit" / "unit_tests"
DEVICE_PATH = "/bin:/sbin:/usr/bin:/usr/sbin"
RESULT_GRACE = 20.0  # seconds the host waits beyond a run's own timeout


def build_setting(name: str, default: str) -> str:
    """A CMake cache value of the build under test (board key, default FTP user, ...)."""
    cache = BUILD / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text(errors="replace").splitlines():
            key, sep, value = line.partition("=")
            if sep and key.split(":", 1)[0] == name:
                return value
    return default


class SandboxError(RuntimeError):
    pass


class SandboxTimeout(AssertionError):
    pass


_rootfs_cache: Path | None = None


def rootfs_cache() -> Path:
    """The cached rootfs, built or refreshed by devkit/mkrootfs.sh (once per session)."""
    global _rootfs_cache
    if _rootfs_cache is None:
        out = subprocess.run(
            ["bash", str(REPO / "devkit" / "mkrootfs.sh"), str(BUILD / "rootfs")],
            check=True, capture_output=True, text=True,
        ).stdout
        _rootfs_cache = Path(out.strip().splitlines()[-1])
    return _rootfs_cache


@dataclass
class Service:
    """A peer started in the sandbox's network namespace before the device command runs."""

    argv: list[str]
    port: int
    proto: str = "tcp"
    cwd: str | None = None
    env: dict[str, str] | None = None
    name: str | None = None
    ready_timeout: float = 10.0

    def to_json(self) -> dict:
        return {
            "argv": [str(a) for a in self.argv], "port": self.port, "proto": self.proto,
            "cwd": None if self.cwd is None else str(self.cwd), "env": self.env,
            "name": self.name or Path(str(self.argv[0])).name,
            "ready_timeout": self.ready_timeout,
        }


def tftp_service(directory, port: int = 69) -> Service:
    """tftpd-hpa serving `directory` on 127.0.0.1:`port` (block-size option supported)."""
    # -u root -p: serve what the test put there, whatever its permission bits
    return Service(["in.tftpd", "-L", "-u", "root", "-p", "-s", str(directory), "-a", f":{port}"],
                   port, proto="udp", name="tftpd")


def ftp_service(directory, port: int = 2121, user: str | None = None,
                password: str | None = None) -> Service:
    """pyftpdlib serving `directory` on 127.0.0.1:`port` for one user (by default the build's
    default FTP user and password, which the tool uses when none is given)."""
    user = user if user is not None else build_setting("UPDATE_FTP_USER", "admin")
    password = password if password is not None else build_setting("UPDATE_FTP_PASSWORD", "")
    return Service(["/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(port),
                    "-d", str(directory), "-u", user, "-P", password], port, name="ftpd")


_RECORD = re.compile(r"(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2})\[([^\]\s]+) (\d+)\]")


def _decode(b: bytes) -> str:
    return b.decode("utf-8", errors="surrogateescape")


class _Tree:
    """Maps device paths to host paths, following the device's symlinks inside its root."""

    def __init__(self, root: Path, overlays: dict[str, Path]):
        self.root = root
        self.overlays = overlays  # "/tmp" -> host dir holding what the tmpfs held

    def _host(self, vpath: str) -> Path:
        for mount, host in self.overlays.items():
            if vpath == mount or vpath.startswith(mount + "/"):
                return host / vpath[len(mount):].lstrip("/")
        return self.root / vpath.lstrip("/")

    def resolve(self, vpath: str) -> Path:
        if not vpath.startswith("/"):
            raise ValueError(f"device path must be absolute: {vpath}")
        parts = [p for p in vpath.split("/") if p]
        done: list[str] = []
        hops = 0
        while parts:
            part = parts.pop(0)
            if part == ".":
                continue
            if part == "..":
                if done:
                    done.pop()
                continue
            host = self._host("/" + "/".join(done + [part]))
            if host.is_symlink():
                hops += 1
                if hops > 40:
                    raise SandboxError(f"symlink loop at {vpath}")
                target = os.readlink(host)
                if target.startswith("/"):
                    done = []
                parts = [p for p in target.split("/") if p] + parts
                continue
            done.append(part)
        return self._host("/" + "/".join(done))


class Result:
    def __init__(self, rundir: Path, tree: _Tree, timed_out: bool, duration: float):
        self.dir = rundir
        self._tree = tree
        self.timed_out = timed_out
        self.duration = duration
        rc = self._read("rc")
        self.rc = int(rc) if rc is not None and rc.strip() else None
        self.stdout_bytes = self._read_bytes("stdout") or b""
        self.stderr_bytes = self._read_bytes("stderr") or b""
        self.stdout = _decode(self.stdout_bytes)
        self.stderr = _decode(self.stderr_bytes)
        self.rebooted = (rundir / "rebooted").exists()
        started = self._read("started")
        t0 = float(started) if started else 0.0
        self.sigterms = []
        for line in (self._read("sigterm") or "").splitlines():
            _, up = line.split()
            self.sigterms.append(round(float(up) - t0, 2))
        self._calls = self._load_calls()
        self.daemons_ended = {}
        ddir = rundir / "daemons"
        if ddir.is_dir():
            for f in ddir.glob("*.ended"):
                self.daemons_ended[f.name[:-len(".ended")]] = f.read_text().strip()
        log = self.file("/var/log/update.log")
        self.log = None if log is None else _decode(log)

    @property
    def records(self) -> list[tuple[str, str, str, int, str]]:
        """The log as (date, time, source file, line, message) records; a message without
        its own line end runs on to the next record's prefix."""
        if not self.log:
            return []
        marks = list(_RECORD.finditer(self.log))
        out = []
        for i, m in enumerate(marks):
            end = marks[i + 1].start() if i + 1 < len(marks) else len(self.log)
            out.append((m[1], m[2], m[3], int(m[4]), self.log[m.end():end]))
        return out

    def messages(self, source: str | None = None) -> list[str]:
        """Messages of the log records, optionally of one source file only."""
        return [r[4] for r in self.records if source is None or r[2] == source]

    def _read_bytes(self, name: str) -> bytes | None:
        p = self.dir / name
        return p.read_bytes() if p.exists() else None

    def _read(self, name: str) -> str | None:
        b = self._read_bytes(name)
        return None if b is None else _decode(b)

    def _load_calls(self):
        calls = []
        cdir = self.dir / "calls"
        if cdir.is_dir():
            for f in cdir.glob("*.argv"):
                seq, name = f.name[:-len(".argv")].split(".", 1)
                argv = [_decode(w) for w in f.read_bytes().split(b"\0")[:-1]]
                kept = f.with_name(f.name[:-len(".argv")] + ".file")
                calls.append((int(seq), name, argv, kept.read_bytes() if kept.exists() else None))
        calls.sort(key=lambda c: c[0])
        return calls

    def calls(self, name: str) -> list[list[str]]:
        return [argv for _, n, argv, _ in self._calls if n == name]

    def all_calls(self) -> list[tuple[str, list[str]]]:
        return [(n, argv) for _, n, argv, _ in self._calls]

    def kept(self, name: str) -> list[bytes | None]:
        return [k for _, n, _, k in self._calls if n == name]

    def file(self, path: str) -> bytes | None:
        p = self._tree.resolve(path)
        return p.read_bytes() if p.is_file() else None

    def exists(self, path: str) -> bool:
        p = self._tree.resolve(path)
        return p.exists() or p.is_symlink()

    def listdir(self, path: str) -> list[str]:
        p = self._tree.resolve(path)
        return sorted(os.listdir(p)) if p.is_dir() else []

    def ram_copies(self) -> list[str]:
        """Paths of the tool's copies in RAM left in /tmp ("/tmp/memupdate", an older run's
        "/tmp/memupdate.PID" and a run's own "/tmp/update-run.XXXXXX/memupdate")."""
        found = []
        for n in self.listdir("/tmp"):
            if re.fullmatch(r"memupdate(\.\d+)?", n):
                found.append("/tmp/" + n)
            elif re.fullmatch(r"update-run\.\w{6}", n) and "memupdate" in self.listdir("/tmp/" + n):
                found.append(f"/tmp/{n}/memupdate")
        return found

    def __repr__(self) -> str:
        return (f"Result(rc={self.rc}, timed_out={self.timed_out}, stdout={self.stdout!r}, "
                f"stderr={self.stderr!r})")


class Sandbox:
    def __init__(self, base: Path | None = None):
        if not UPDATE_BIN.exists():
            raise SandboxError(f"{UPDATE_BIN} not built (run devkit/setup or ninja -C {BUILD})")
        self.dir = Path(tempfile.mkdtemp(prefix="update-sandbox-", dir=base))
        self.root = self.dir / "root"
        subprocess.run(["cp", "-a", "--reflink=auto", str(rootfs_cache()), str(self.root)],
                       check=True)
        self.install_update("/bin/update")
        _copy_build_libs(self.root)
        self._runs = 0
        self._unit_installed = False

    # --- placing things in the device -------------------------------------------------
    def _seed_path(self, path: str) -> Path:
        if not path.startswith("/"):
            raise ValueError(f"device path must be absolute: {path}")
        for mount in ("/proc", "/tmp"):
            if path == mount or path.startswith(mount + "/"):
                return self.root / "standin" / "seed" / mount[1:] / path[len(mount):].lstrip("/")
        return self.root / path.lstrip("/")

    def host_path(self, path: str) -> Path:
        """Host path of a device path as placed before the next run."""
        return self._seed_path(path)

    def put(self, path: str, data: str | bytes = b"", mode: int = 0o644) -> Path:
        p = self._seed_path(path)
        p.parent.mkdir(parents=True, exist_ok=True)
        if p.is_symlink() or p.exists():
            p.unlink()
        p.write_bytes(data.encode() if isinstance(data, str) else data)
        p.chmod(mode)
        return p

    def mkdir(self, path: str, mode: int = 0o755) -> None:
        p = self._seed_path(path)
        p.mkdir(parents=True, exist_ok=True)
        p.chmod(mode)

    def symlink(self, path: str, target: str) -> None:
        p = self._seed_path(path)
        p.parent.mkdir(parents=True, exist_ok=True)
        if p.is_symlink() or p.exists():
            p.unlink()
        os.symlink(target, p)

    def remove(self, path: str) -> None:
        p = self._seed_path(path)
        if p.is_dir() and not p.is_symlink():
            shutil.rmtree(p)
        elif p.is_symlink() or p.exists():
            p.unlink()

    def install_update(self, path: str) -> None:
        self.put(path, UPDATE_BIN.read_bytes(), 0o755)

    def put_standin(self, path: str, name: str) -> None:
        if not re.fullmatch(r"[A-Za-z0-9_.-]+", name):
            raise ValueError(f"stand-in name {name!r}: letters, digits, '_', '.', '-' only")
        self.put(path, "#!/bin/sh\n# recording stand-in placed by a test\n"
                       f"NAME={name}\n. /standin/lib.sh\n"
                       'standin_record "$0" "$@"\nstandin_status\n', 0o755)

    def record_applet(self, name: str) -> None:
        """Records the calls of busybox applet `name` (e.g. "tftp"); the real applet still
        runs, unless standin_exit chose a status for `name`, which then stands in for it."""
        real = self.root / "bin" / "busybox.real"
        path = next((f"/{d}/{name}" for d in ("bin", "sbin", "usr/bin", "usr/sbin")
                     if (self.root / d / name).is_symlink()
                     and os.readlink(self.root / d / name) == "/bin/busybox.real"), None)
        if path is None or not real.exists():
            raise SandboxError(f"{name} is no busybox applet of the rootfs")
        self.put(path, "#!/bin/sh\n# recorded busybox applet placed by a test\n"
                       f"NAME={name}\n. /standin/lib.sh\n"
                       'standin_record "$0" "$@"\n'
                       f"if [ -f /standin/exit/{name} ]; then\n    standin_status\n    exit\nfi\n"
                       f'exec /bin/busybox.real {name} "$@"\n', 0o755)

    def standin_exit(self, name: str, code: int | list[int]) -> None:
        codes = code if isinstance(code, (list, tuple)) else [code]
        self.put(f"/standin/exit/{name}", " ".join(str(int(c)) for c in codes) + "\n")

    # --- running ----------------------------------------------------------------------
    def run(self, argv, timeout: float = 30, services=(), stdin: str | bytes | None = None,
            pid1_ignores_term: bool = False, pid1_reboots: bool = False, daemons: bool = False,
            env: dict[str, str] | None = None, cwd: str = "/", allow_timeout: bool = False,
            stdin_tty: bool = False) -> Result:
        argv = [str(a) for a in argv]
        self._runs += 1
        rundir = self.root / "standin" / "run"
        if rundir.exists():
            shutil.rmtree(rundir)
        rundir.mkdir()
        (rundir / "calls").mkdir()
        (rundir / "conf").write_text(
            f"IGNORE_TERM={int(pid1_ignores_term)}\n"
            f"REBOOT_ON_TERM={int(pid1_reboots)}\n"
            f"DAEMONS='{'daemon core' if daemons else ''}'\n"
            f"CWD='{cwd}'\n"
            f"STDIN_TTY={int(stdin_tty)}\n")
        if stdin is not None:
            (rundir / "stdin").write_bytes(stdin.encode() if isinstance(stdin, str) else stdin)
        inner_env = {"PATH": DEVICE_PATH, "HOME": "/root", "TERM": "dumb"}
        inner_env.update(_sanitizer_env())
        inner_env.update(env or {})
        conf = {
            "root": str(self.root),
            "argv": argv,
            "env": inner_env,
            "timeout": timeout,
            "services": [s.to_json() for s in services],
            "logdir": str(self.dir / f"services-{self._runs}"),
            "status": str(self.dir / f"outer-{self._runs}.json"),
            "tty_input": str(rundir / "stdin") if stdin_tty else None,
        }
        conf_path = self.dir / f"outer-{self._runs}.conf"
        conf_path.write_text(json.dumps(conf))
        t0 = time.monotonic()
        run_outer_namespace(Path(__file__), conf_path, self.dir / f"outer-{self._runs}.log",
                            timeout + RESULT_GRACE + sum(s.ready_timeout for s in services),
                            env={"PATH": os.environ.get("PATH", DEVICE_PATH)})
        duration = time.monotonic() - t0
        status_path = Path(conf["status"])
        status = json.loads(status_path.read_text()) if status_path.exists() else {}
        if status.get("error"):
            raise SandboxError(status["error"] + "\n" + self._outer_log(self._runs))
        timed_out = status.get("timed_out", True)
        # keep this run's records apart from the next run's
        kept = self.dir / f"run-{self._runs}"
        rundir.rename(kept)
        tree = _Tree(self.root, {"/tmp": kept / "final" / "tmp", "/proc": kept / "final" / "proc"})
        res = Result(kept, tree, timed_out, duration)
        res.tty_echo = status.get("tty_echo", "").encode("latin-1")
        res.tty_restored = status.get("tty_restored")
        reports = _take_sanitizer_reports(self.root)
        if reports:
            raise SandboxError(f"{argv}: sanitizer report\n{reports}")
        if timed_out and not allow_timeout:
            raise SandboxTimeout(f"{argv} still running after {timeout} s; "
                                 f"stdout={res.stdout!r} stderr={res.stderr!r}")
        if not timed_out and res.rc is None and not res.rebooted:
            raise SandboxError(f"{argv}: PID 1 left no exit status\n"
                               + self._outer_log(self._runs))
        return res

    def _outer_log(self, n: int) -> str:
        p = self.dir / f"outer-{n}.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def run_unit_tests(self, gtest_filter: str = "Sandbox*", timeout: float = 120,
                       **kwargs) -> Result:
        """The GoogleTest binary inside the device; its Sandbox* suites touch device paths."""
        if not self._unit_installed:
            if not UNIT_BIN.exists():
                raise SandboxError(f"{UNIT_BIN} not built")
            self.put("/bin/unit_tests", UNIT_BIN.read_bytes(), 0o755)
            self._unit_installed = True
        return self.run(["/bin/unit_tests", f"--gtest_filter={gtest_filter}"],
                        timeout=timeout, **kwargs)

    def close(self) -> None:
        if os.environ.get("SANDBOX_KEEP") == "1":
            print(f"sandbox kept at {self.dir}", file=sys.stderr)
            return
        shutil.rmtree(self.dir, ignore_errors=True)


# --- dynamically linked builds (the sanitizer builds) -----------------------------------------
# The device tool is static; an ASan/UBSan or TSan build is not, and the chroot holds no shared
# library but dash's. For such a build the libraries its programs load are copied into the
# device, the sanitizer writes its reports under SANITIZER_REPORTS inside the device (its
# stderr is the device's console, which tests compare), and a report left by a run fails it.

SANITIZER_REPORTS = "/sanitizer"
SANITIZER_PIDS = 1024
_build_libs: list[str] | None = None


def run_outer_namespace(script: Path, conf_path: Path, log_path: Path, timeout: float,
                        env: dict[str, str] | None = None) -> None:
    """Runs `script --outer conf_path` in network and mount namespaces of its own, its output
    into log_path, for at most `timeout` s. Whatever it started (peers, devices, a tool that
    would not end) is killed with its session when it returns."""
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "/usr/bin/python3",
             str(Path(script).resolve()), "--outer", str(conf_path)],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True, env=env)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()


def _loaded_libs(binary: Path) -> set[str]:
    out = subprocess.run(["ldd", str(binary)], capture_output=True, text=True,
                         env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"})
    if out.returncode != 0:  # a static program: "not a dynamic executable"
        return set()
    return {w for line in out.stdout.splitlines() for w in line.split() if w.startswith("/")}


def build_libs() -> list[str]:
    """Shared libraries the build's device-side programs load; empty for a static build."""
    global _build_libs
    if _build_libs is None:
        programs = [UPDATE_BIN, UNIT_BIN, *sorted((BUILD / "tests" / "drivers").glob("*"))]
        libs: set[str] = set()
        for prog in programs:
            if prog.is_file() and os.access(prog, os.X_OK):
                libs |= _loaded_libs(prog)
        _build_libs = sorted(libs)
    return _build_libs


def sanitized_build() -> bool:
    return any(Path(lib).name.startswith(("libasan", "libubsan", "libtsan"))
               for lib in build_libs())


def _copy_build_libs(root: Path) -> None:
    tree = _Tree(root, {})
    for lib in build_libs():
        dest = tree.resolve(lib)
        if not dest.exists():
            dest.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(Path(lib).resolve(), dest)
    if sanitized_build():
        (root / SANITIZER_REPORTS.lstrip("/")).mkdir(exist_ok=True)
        # LeakSanitizer stops the process through /proc/PID/task, not /proc/self: the fake
        # /proc gets links to the real entries of the low PIDs the device's processes have
        seed = root / "standin" / "seed" / "proc"
        seed.mkdir(parents=True, exist_ok=True)
        for pid in range(2, SANITIZER_PIDS):
            link = seed / str(pid)
            if not link.is_symlink():
                os.symlink(f"/realproc/{pid}", link)


def _sanitizer_env() -> dict[str, str]:
    if not sanitized_build():
        return {}
    common = f"log_path={SANITIZER_REPORTS}/report:print_stacktrace=1"
    return {"ASAN_OPTIONS": f"{common}:detect_leaks=1", "UBSAN_OPTIONS": common,
            "LSAN_OPTIONS": common, "TSAN_OPTIONS": common}


def _take_sanitizer_reports(root: Path) -> str:
    """Text of the reports the last run left (and removes them); empty when there are none."""
    d = root / SANITIZER_REPORTS.lstrip("/")
    if not d.is_dir():
        return ""
    texts = []
    for f in sorted(d.iterdir()):
        texts.append(f"{f.name}:\n{f.read_text(errors='replace')}")
        f.unlink()
    return "\n".join(texts)


# --- the outer namespace: runs as `python3 sandbox.py --outer CONF` under unshare --net ------

SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1


def _loopback_up() -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sh14x", b"lo", 0)
        flags = struct.unpack("16sh14x", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh14x", b"lo", flags | IFF_UP))


def _port_bound(port: int, proto: str) -> bool:
    # /proc/net reflects the network namespace of the reader
    tables = ("tcp", "tcp6") if proto == "tcp" else ("udp", "udp6")
    for t in tables:
        try:
            lines = Path(f"/proc/net/{t}").read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            local, state = f[1], f[3]
            if int(local.rsplit(":", 1)[1], 16) == port and (proto != "tcp" or state == "0A"):
                return True
    return False


class _Terminal:
    """A pty as the command's standard input; types the input once canonical mode is off."""

    def __init__(self, input_path: str):
        import termios
        import threading

        self.termios = termios
        self.master, self.slave = os.openpty()
        self.initial = termios.tcgetattr(self.slave)
        p = Path(input_path)
        self.data = p.read_bytes() if p.exists() else b""
        self.echo = bytearray()
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self._type, daemon=True),
                        threading.Thread(target=self._drain, daemon=True)]
        for t in self.threads:
            t.start()

    def _type(self) -> None:
        while not self.done.is_set():
            lflag = self.termios.tcgetattr(self.slave)[3]
            if not lflag & self.termios.ICANON:
                os.write(self.master, self.data)
                return
            time.sleep(0.005)

    def _drain(self) -> None:
        import select

        while not self.done.is_set():
            if select.select([self.master], [], [], 0.05)[0]:
                try:
                    self.echo += os.read(self.master, 4096)
                except OSError:
                    return

    def finish(self) -> dict:
        self.done.set()
        for t in self.threads:
            t.join(timeout=1)
        restored = self.termios.tcgetattr(self.slave) == self.initial
        os.close(self.slave)
        os.close(self.master)
        return {"tty_echo": self.echo.decode("latin-1"), "tty_restored": restored}


def _outer_main(conf_path: str) -> int:
    conf = json.loads(Path(conf_path).read_text())
    status: dict = {"timed_out": False}
    started: list[tuple[dict, subprocess.Popen]] = []
    try:
        _loopback_up()
        logdir = Path(conf["logdir"])
        logdir.mkdir(parents=True, exist_ok=True)
        for svc in conf["services"]:
            env = dict(os.environ)
            env.update(svc["env"] or {})
            log = open(logdir / f"{svc['name']}-{svc['port']}.log", "wb")
            p = subprocess.Popen(svc["argv"], cwd=svc["cwd"], env=env, stdin=subprocess.DEVNULL,
                                 stdout=log, stderr=subprocess.STDOUT)
            started.append((svc, p))
            deadline = time.monotonic() + svc["ready_timeout"]
            while not _port_bound(svc["port"], svc["proto"]):
                if p.poll() is not None or time.monotonic() > deadline:
                    log.flush()
                    text = (logdir / f"{svc['name']}-{svc['port']}.log").read_text(errors="replace")
                    raise SandboxError(f"service {svc['argv']} did not come up on "
                                       f"{svc['proto']} port {svc['port']}: {text}")
                time.sleep(0.01)
        tty = _Terminal(conf["tty_input"]) if conf.get("tty_input") else None
        inner = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--kill-child", "--mount", "--propagation", "private",
             "chroot", conf["root"], "/init", *conf["argv"]],
            env=conf["env"], stdin=tty.slave if tty else subprocess.DEVNULL)
        try:
            inner.wait(timeout=conf["timeout"])
        except subprocess.TimeoutExpired:
            status["timed_out"] = True
            inner.kill()  # --kill-child takes PID 1, and with it the whole namespace
            inner.wait()
        status["inner_rc"] = inner.returncode
        if tty:
            status.update(tty.finish())
    except Exception as e:  # reported by the host side
        status["error"] = f"{type(e).__name__}: {e}"
    finally:
        for _, p in started:
            p.terminate()
        for _, p in started:
            try:
                p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                p.kill()
        Path(conf["status"]).write_text(json.dumps(status))
    return 0


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--outer":
    sys.exit(_outer_main(sys.argv[2]))
