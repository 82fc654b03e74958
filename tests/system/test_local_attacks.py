"""A local account against the tool: uid 1000, as the device's web server or another service
could be, plants programs, links, lock holders and FIFOs in the shared "/tmp" (or on the
package's medium) while the tool runs as root. Nothing planted may run as root, no planted
link may be followed, and no lock or FIFO may stop a run for longer than its bound.

The attacker acts inside the sandbox, in the same /tmp, through util-linux's setpriv (and its
flock to hold locks), copied in with the one library they need beside the C library. The
kernel's fs.protected_symlinks and fs.protected_regular (global settings) must be 0 as on a
device, or root's own O_CREAT would already refuse the planted files: the module holds a lock
file while it runs so that no other run of this module changes them meanwhile, sets them to 0
and restores them afterwards."""

import fcntl
import shutil
import time
from pathlib import Path

import pytest

import pkgbuild
from pkgbuild import CUSTOM
from sandbox import tftp_service
from test_install import IMAGES, NANDWRITE, UPDATER, UPDATER_SCRIPT, device, direct_device
from test_oem import RES, S3, cur, devcap, make_zip
from test_signature import KEYS, SIGNED_BIN, minisign_sign
from transfer_peers import http_peer_service

pytestmark = pytest.mark.xdist_group("protected_sysctls")

SYSCTLS = ["/proc/sys/fs/protected_symlinks", "/proc/sys/fs/protected_regular"]
ATTACKER = "/usr/bin/setpriv --reuid 1000 --regid 1000 --clear-groups --"
SECRET = b"root:$6$hash:19000:0:99999:7:::\n"  # stands for /etc/shadow
# What a planted program does when anyone runs it: leave its mark and who ran it.
PLANTED = "#!/bin/sh\nid -u >>/tmp/ran_planted 2>/dev/null || echo ran >>/tmp/ran_planted\n"


@pytest.fixture(scope="module", autouse=True)
def unprotected():
    with open("/tmp/update-tests-protected-sysctls.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            saved = {p: Path(p).read_text().strip() for p in SYSCTLS}
            for p in SYSCTLS:
                if saved[p] != "0":
                    Path(p).write_text("0\n")
        except OSError as e:
            pytest.skip(f"fs.protected_symlinks/protected_regular cannot be set to 0 here: {e}")
        try:
            yield
        finally:
            for p, value in saved.items():
                if Path(p).read_text().strip() != value:
                    Path(p).write_text(value + "\n")


@pytest.fixture(autouse=True)
def attacker_tools(sandbox):
    # The device's /tmp is open to every account (sticky); the seed's mode becomes the tmpfs's.
    seed_tmp = sandbox.host_path("/tmp/x").parent
    seed_tmp.mkdir(parents=True, exist_ok=True)
    seed_tmp.chmod(0o1777)
    for tool in ("setpriv", "flock"):
        sandbox.put(f"/usr/bin/{tool}", Path(shutil.which(tool)).read_bytes(), 0o755)
    lib = Path("/lib/x86_64-linux-gnu/libcap-ng.so.0")
    if not lib.exists():
        pytest.skip("libcap-ng.so.0 (setpriv's library) not found")
    sandbox.put(str(lib), lib.resolve().read_bytes(), 0o755)


def attacker(cmd: str) -> str:
    """A shell line that runs cmd as uid 1000 inside the sandbox; once cmd succeeded, the
    attacker leaves "/tmp/attacker_ok" (see planted())."""
    return f"{ATTACKER} sh -c '{cmd} && : >/tmp/attacker_ok'"


def planted(res) -> bool:
    """The attack was in place: the attacker's commands ran as uid 1000 and succeeded."""
    return res.exists("/tmp/attacker_ok")


def with_secret(sandbox):
    sandbox.put("/secret", SECRET, 0o600)


def secret_intact(sandbox) -> bool:
    p = sandbox.root / "secret"
    return p.read_bytes() == SECRET and (p.stat().st_mode & 0o7777) == 0o600


def no_planted_run(res) -> bool:
    return not res.exists("/tmp/ran_planted")


def attack_run(sandbox, before: str, argv: list[str], **kw):
    """Runs `before` (the attacker's shell lines), then the tool as root with argv."""
    words = " ".join(f"'{w}'" for w in argv)
    return sandbox.run(["sh", "-c", f"{before}\nexec {words}"], **kw)


# Runs the attacks below wait for: a direct install from /mnt (the applets through
# "/tmp/busybox", the customization and the language step), a TFTP fetch, a hand-over, a
# single image and a cloud check.
def direct_install(sandbox, tmp_path):
    direct_device(sandbox)
    sandbox.put("/usr/sbin/nandwrite", NANDWRITE, 0o755)
    sandbox.put("/var/devcap/devcap.xml", devcap(S3, cur("1")))
    archive = make_zip({"oem/res.zip": RES, "oem/cfginfo.txt": b"@@\r\n$$\r\n"})
    sandbox.put("/mnt/Program.bin", pkgbuild.build({**IMAGES, CUSTOM: archive}))
    return dict(argv=["update", "-local", "/mnt", "all", "-w"], daemons=True, timeout=90)


def tftp_check(sandbox, tmp_path):
    device(sandbox)
    (tmp_path / "Program.bin").write_bytes(pkgbuild.build(IMAGES))
    return dict(argv=["update", "-tftp", "127.0.0.1", "all", "-check"],
                services=[tftp_service(tmp_path)], timeout=60)


def handover(sandbox, tmp_path):
    device(sandbox)
    (tmp_path / "Program.bin").write_bytes(pkgbuild.build({**IMAGES, UPDATER: UPDATER_SCRIPT}))
    return dict(argv=["update", "-tftp", "127.0.0.1", "all", "-w"],
                services=[tftp_service(tmp_path)], daemons=True, timeout=90)


def single_image(sandbox, tmp_path):
    device(sandbox)
    (tmp_path / "uImage").write_bytes(b"K" * 3000)
    return dict(argv=["update", "-d", "-tftp", "127.0.0.1", "uImage", "-w"],
                services=[tftp_service(tmp_path)], timeout=60)


def cloud_check(sandbox, tmp_path):
    device(sandbox)
    web = tmp_path / "web"
    web.mkdir()
    (web / "Program.bin").write_bytes(pkgbuild.build(IMAGES))
    return dict(argv=["update", "-nimbus", "http://127.0.0.1:8081/Program.bin", "all", "-check"],
                services=[http_peer_service(web, tmp_path / "http.log")], timeout=60)


# (fixed name, the run that writes it): each planted as uid 1000's link to the secret.
LINK_CASES = [
    ("/tmp/psResult", direct_install),          # the process lookup's redirect
    ("/tmp/custom.zip", direct_install),        # the customization unpacked from the package
    ("/tmp/res_compress.tar.gz", direct_install),  # the resources packed for flash_tool
    ("/tmp/cfginfo.txt", direct_install),       # the language step's configuration
    ("/tmp/busybox", direct_install),           # the applet host
    ("/tmp/Program.bin", tftp_check),           # tftp writes the package by name
    ("/tmp/busybox", handover),                 # the unpacked updater, then chmod +x
    ("/tmp/uImage", single_image),              # a bare image fetched by name
    ("/tmp/download_stat.log", cloud_check),    # the cloud download's status file
    ("/tmp/update.lock", tftp_check),           # the run lock
    ("/tmp/Program.bin.part", cloud_check),     # the cloud download while it runs
]


# What shows that the run got as far as writing the name.
REACHED = {
    ("/tmp/psResult", direct_install): lambda r: r.calls("pidof") != [],
    ("/tmp/custom.zip", direct_install): lambda r: "]update UPDATE_LoadCustom." in r.log,
    ("/tmp/res_compress.tar.gz", direct_install):
        lambda r: "]flash_tool w /tmp/res_compress.tar.gz" in r.log,
    ("/tmp/cfginfo.txt", direct_install): lambda r: "Get xml language default:1" in r.stdout,
    ("/tmp/busybox", direct_install): lambda r: r.calls("tmp_busybox") != [],
    ("/tmp/Program.bin", tftp_check): lambda r: "done!" in r.stdout and r.rc == 0,
    ("/tmp/busybox", handover): lambda r: r.calls("pkg_updater") != [],
    ("/tmp/uImage", single_image): lambda r: "]loading done!" in r.log,
    ("/tmp/download_stat.log", cloud_check): lambda r: r.rc == 0,
    ("/tmp/update.lock", tftp_check): lambda r: r.rc == 0,
    ("/tmp/Program.bin.part", cloud_check): lambda r: r.rc == 0,
}


@pytest.mark.parametrize("name,run", LINK_CASES,
                         ids=[f"{n.rsplit('/', 1)[1]}-{r.__name__}" for n, r in LINK_CASES])
def test_planted_links_are_never_followed(sandbox, tmp_path, name, run):
    with_secret(sandbox)
    kw = run(sandbox, tmp_path)
    res = attack_run(sandbox, attacker(f"ln -s /secret {name}"), kw.pop("argv"), **kw)
    assert planted(res), res.stderr
    assert REACHED[name, run](res), res.stdout  # the run wrote the name (the fault's chance)
    assert secret_intact(sandbox), res.stdout


def test_planted_applet_host_is_replaced_by_the_runs_own(sandbox, tmp_path):
    kw = direct_install(sandbox, tmp_path)
    before = attacker(f"printf \"{PLANTED}\" >/tmp/busybox; chmod 755 /tmp/busybox")
    res = attack_run(sandbox, before, kw.pop("argv"), **kw)
    assert planted(res), res.stderr
    assert res.rc == 0, res.stdout
    assert no_planted_run(res)
    # the erases ran through the run's applet host (root's /tmp/update, linked into the
    # private directory), never the planted file
    assert ["/tmp/busybox", "flash_eraseall", "/dev/mtd4"] in res.calls("tmp_busybox")


@pytest.mark.parametrize("path,run,record", [
    ("/tmp/update", direct_install, "/tmp/update refused: not owned by root, not run.\n"),
    ("/tmp/reboot", single_image, "/tmp/reboot refused: not owned by root, not run.\n"),
], ids=["applet-host", "reboot"])
def test_outside_programs_of_another_account_are_refused(sandbox, tmp_path, path, run, record):
    kw = run(sandbox, tmp_path)
    if path == "/tmp/update":
        before = "rm -f /tmp/update; "  # root's recording stand-in of direct_install goes
    else:
        sandbox.standin_exit("nandwrite", 1)  # the write fails after the erase: reboot line
        kw["argv"] = [w for w in kw["argv"] if w != "-w"]
        before = ""
    before += attacker(f"printf \"{PLANTED}\" >{path}; chmod 755 {path}")
    res = attack_run(sandbox, before, kw.pop("argv"), **kw)
    assert planted(res), res.stderr
    assert record in res.stdout  # the fault happened: the planted program was there
    assert no_planted_run(res)


def test_handover_updater_cannot_be_rewritten_before_it_runs(sandbox, tmp_path):
    kw = handover(sandbox, tmp_path)
    # The attacker's file stands at the name first and is rewritten over and over while the
    # run unpacks and starts the updater.
    loop = (f"printf \"{PLANTED}\" >/tmp/evil; chmod 777 /tmp/evil; cp /tmp/evil /tmp/busybox; "
            ": >/tmp/attacker_ok; while :; do cat /tmp/evil >/tmp/busybox 2>/dev/null; done")
    res = attack_run(sandbox, attacker(loop) + " &\nsleep 0.5", kw.pop("argv"), **kw)
    assert planted(res), res.stderr
    assert no_planted_run(res)
    # the package's own updater ran, or the run failed honestly before it
    ran = res.calls("pkg_updater")
    assert ran == [["/tmp/busybox", "update", "-local", "/tmp/", "all", "-w", "-loop"]] or \
        (res.rc != 0 and ran == []), res.stdout


def holding(path: str) -> str:
    """The attacker takes flock on path (creating it when missing) and holds it for 200 s;
    the run starts once the lock is held."""
    return (attacker(f'flock {path} sh -c ": >/tmp/attacker_ok; exec sleep 200"') + " &\n"
            "n=0; while [ ! -e /tmp/attacker_ok ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n+1)); done")


@pytest.mark.parametrize("case", ["run-lock", "status-of-attacker", "status-of-root-held"])
def test_locks_held_by_another_account_end_within_their_bounds(sandbox, tmp_path, case):
    if case == "run-lock":
        kw = tftp_check(sandbox, tmp_path)
        hold = holding("/tmp/update.lock")
        record = "lock file /tmp/update.lock not owned by this user (uid 1000), removed\n"
    else:
        kw = cloud_check(sandbox, tmp_path)
        if case == "status-of-attacker":
            hold = holding("/tmp/download_stat.log")
            record = "/tmp/download_stat.log was not this run's own file, replaced by a new file"
        else:
            # root's file from an earlier run, readable by all: a read-only open can lock it
            sandbox.put("/tmp/download_stat.log", "Stat:1,DownladRate:100", 0o755)
            hold = holding("/tmp/download_stat.log")
            record = ("/tmp/download_stat.log stayed locked by another process, replaced by a "
                      "new file")
    start = time.monotonic()
    res = attack_run(sandbox, hold, kw.pop("argv"), **kw)
    elapsed = time.monotonic() - start
    assert planted(res), res.stderr
    assert res.rc == 0, res.stdout
    assert "Update is running" not in res.stdout
    assert record in res.stdout + res.log
    # the attacker's 200 s hold did not carry over into the run (its wait is 2 s at most)
    assert elapsed < 60, elapsed


def signed_local(sandbox, tmp_path):
    sandbox.put("/bin/update", SIGNED_BIN.read_bytes(), 0o755)
    pkg = tmp_path / "Program.bin"
    pkg.write_bytes(pkgbuild.build(IMAGES))
    minisign_sign(pkg, KEYS / "release.key")
    sandbox.put("/mnt/usb/Program.bin", pkg.read_bytes())
    return "/mnt/usb/Program.bin.minisig"


@pytest.mark.parametrize("what", ["package", "signature"])
def test_fifo_as_package_or_signature_is_refused_at_once(sandbox, tmp_path, what):
    device(sandbox)
    sandbox.mkdir("/mnt/usb", 0o777)
    if what == "signature":
        if not SIGNED_BIN.exists():
            pytest.skip("signed build missing")
        fifo = signed_local(sandbox, tmp_path)
    else:
        fifo = "/mnt/usb/Program.bin"
    start = time.monotonic()
    res = attack_run(sandbox, attacker(f"mkfifo {fifo}"),
                     ["update", "-local", "/mnt/usb", "all", "-w"], daemons=True, timeout=60)
    assert not res.timed_out
    assert planted(res), res.stderr
    assert time.monotonic() - start < 45
    assert res.rc != 0
    assert f"{fifo} is not a regular file, refused.\n" in res.stdout
    assert "killall" not in [n for n, _ in res.all_calls()]  # nothing was stopped


def test_private_directory_is_the_runs_own(sandbox, tmp_path):
    kw = tftp_check(sandbox, tmp_path)
    # a directory of an earlier, killed run of ours (root's, 0700), and two of the attacker:
    # one named like ours, one the environment word is forged to name
    sandbox.mkdir("/tmp/update-run.OLD000", 0o700)
    sandbox.put("/tmp/update-run.OLD000/memupdate", b"stale copy", 0o700)
    before = attacker("mkdir -m 700 /tmp/update-run.EVIL00 /tmp/update-run.EVIL01")
    res = attack_run(sandbox, before, kw.pop("argv"),
                     env={"UPDATE_SCRATCH": "/tmp/update-run.EVIL01"}, **kw)
    assert planted(res), res.stderr
    assert res.rc == 0, res.stdout
    dirs = [n for n in res.listdir("/tmp") if n.startswith("update-run.")]
    # the leftover of ours went while the run held the lock, the attacker's stayed untouched
    # and the run made its own instead of adopting the forged one
    assert "update-run.OLD000" not in dirs
    assert res.listdir("/tmp/update-run.EVIL00") == [] and res.listdir("/tmp/update-run.EVIL01") == []
    [own] = [d for d in dirs if not d.startswith("update-run.EVIL")]
    assert "Program.bin" in res.listdir(f"/tmp/{own}")  # the fetched package behind the link
