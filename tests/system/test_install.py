"""A whole update in the device sandbox: fetch, checks, the hand-over to the package's own
updater, and the direct installation with the NAND tools as recording stand-ins."""

import re

import pytest

import pkgbuild
from pkgbuild import ACTIVEX, KERNEL, PROGRAM, UPDATER
from sandbox import UPDATE_BIN, tftp_service

RECORD = "/var/runtime/log/update_record.log"

# The package's own updater: records its command line, what the parent left for it to see
# (progress file, package link), and ends with the status the test chose.
UPDATER_SCRIPT = b"""#!/bin/sh
NAME=pkg_updater
. /standin/lib.sh
standin_record "$0" "$@"
cat /tmp/update_rate.log >/tmp/rate_seen_by_updater
ls /tmp >/tmp/files_seen_by_updater
standin_status
"""

IMAGES = {KERNEL: b"K" * 3000, PROGRAM: b"P" * 5000, ACTIVEX: b"W" * 700}


def device(sandbox, version="BNV21P01", board="N9000"):
    sandbox.put("/proc/board_type", board + "\n")
    sandbox.put("/proc/uboot_rev", "2010.06\n")
    sandbox.put("/proc/cmdline", "console=ttyS0 root=/dev/mtdblock5 rootfstype=squashfs\n")
    sandbox.put("/proc/mtd", "dev:    size   erasesize  name\n" + "".join(
        f'mtd{i}: 00100000 00020000 "p{i}"\n' for i in range(8)))
    sandbox.put("/proc/rmc/test", "")
    sandbox.put("/.version", f"PUB:{version}\nINN:INNER_OLD\nBUILD:2024-01-02 03:04:05\n")
    sandbox.put(RECORD, "an older record\n")


def serve(tmp_path, package):
    (tmp_path / "Program.bin").write_bytes(package)
    return [tftp_service(tmp_path)]


def with_updater(**kw):
    return pkgbuild.build({**IMAGES, UPDATER: UPDATER_SCRIPT}, **kw)


def run(sandbox, tmp_path, package, *words, **kw):
    return sandbox.run(["update", "-tftp", "127.0.0.1", *words],
                       services=serve(tmp_path, package), daemons=True, timeout=90, **kw)


def test_handover_runs_the_packages_updater_then_reboots(sandbox, tmp_path):
    device(sandbox)
    res = run(sandbox, tmp_path, with_updater(), "all")
    assert res.rc == 0, res.stdout
    # moved into RAM first, then fetched, checked, daemons stopped, one pass "All.bin"
    [copy] = res.ram_copies()  # the run's own copy, kept as the device reboots
    assert re.fullmatch(r"/tmp/update-run\.\w{6}/memupdate", copy)
    assert res.file(copy) == UPDATE_BIN.read_bytes()
    assert [n for n, _ in res.all_calls()] == ["pidof", "killall", "pkg_updater"]
    assert res.calls("killall") == [["/bin/killall", "daemon", "core"]]
    assert res.daemons_ended == {"daemon": "TERM", "core": "TERM"}
    assert res.calls("pkg_updater") == [
        ["/tmp/busybox", "update", "-local", "/tmp/", "all", "-w", "-loop"]]
    assert ("Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local /tmp/ all"
            "  -w -loop)\n") in res.stdout
    # the package link existed while the updater ran and was moved back afterwards
    assert "lnAll.bin" in res.file("/tmp/files_seen_by_updater").decode().split()
    assert "create hard link /tmp//lnAll.bin success" in res.log
    assert not res.exists("/tmp/lnAll.bin")
    assert res.file("/tmp/rate_seen_by_updater") == b"20"
    assert res.file("/tmp/update_rate.log") == b"100"
    # a run with the updater kind leaves the summary to the child
    assert "update all success!" not in res.stdout
    assert res.stdout.endswith("done!Update success. System reboot now...") or \
        res.stdout.endswith("Update success. System reboot now...")
    record = res.file(RECORD).decode().splitlines()
    assert record[:2] == ["Previous Verion: INNER_OLD", "Upgraded Verion: INNER_NEW"]
    assert len(record) == 3 and record[2].strip()
    assert not res.exists("/tmp/Program.bin")
    # reboot request after the 6-second pause, then 2 and 1 seconds later
    assert len(res.sigterms) == 3
    assert res.sigterms[0] >= 6
    assert 1.5 < res.sigterms[1] - res.sigterms[0] < 3
    assert res.file("/proc/rmc/test") == b"r"


@pytest.mark.parametrize("words,code", [(["all"], 3), (["program", "-w"], 1)])
def test_updaters_status_decides(sandbox, tmp_path, words, code):
    device(sandbox)
    sandbox.standin_exit("pkg_updater", code)
    res = run(sandbox, tmp_path, with_updater(), *words)
    name = "All.bin" if words == ["all"] else "Program.bin"
    assert res.rc == code
    assert f"update {name} failed! ulRet={code}update failed! please try again!, " \
           f"ulRet={code}\n" in res.stdout
    assert "Update failed. System reboot soon..." in res.stdout
    assert "success" not in res.stdout
    assert res.file("/tmp/update_rate.log") == b"101"
    assert len(res.sigterms) == 3  # a failed normal update reboots, "-w" or not
    assert res.file(RECORD) == b"an older record\n"


# A NAND writer stand-in that also notes the progress published before each write.
NANDWRITE = """#!/bin/sh
NAME=nandwrite
. /standin/lib.sh
standin_record "$0" "$@"
{ cat /tmp/update_rate.log 2>/dev/null || printf -; echo; } >>/tmp/rates_seen
standin_status
rc=$?
[ $rc = 0 ] && standin_nand_write "$@"
exit $rc
"""


def direct_device(sandbox):
    device(sandbox)
    sandbox.put_standin("/tmp/update", "tmp_busybox")  # the applets, recorded
    sandbox.put("/usr/sbin/nandwrite", NANDWRITE, 0o755)


# The writers read each image from its private copy in the run's private directory, checked
# against the package's check, which keeps the image at its offset in the package. Its name
# differs per run: in recorded calls it reads as IMAGE_COPY.
IMAGE_COPY = "<private image copy>"
IMAGE_COPY_PATH = re.compile(r"/tmp/update-run\.[A-Za-z0-9]{6}/image\.bin")


def copy_named(calls):
    """Recorded calls ([argv] or [(name, argv)]) with the private image copy as IMAGE_COPY."""
    def words(argv):
        return [IMAGE_COPY if IMAGE_COPY_PATH.fullmatch(w) else w for w in argv]
    return [(c[0], words(c[1])) if isinstance(c, tuple) else words(c) for c in calls]


def erase_and_write(dev, offset, length):
    return [("tmp_busybox", ["/tmp/busybox", "flash_eraseall", dev]),
            ("nandwrite", ["/usr/sbin/nandwrite", "-p", dev, "-g", str(offset), "-l", str(length),
                           "-m", IMAGE_COPY])]


@pytest.mark.parametrize("words,updater", [(["all", "-loop", "-w"], True), (["all", "-w"], False)])
def test_direct_install_writes_each_image_in_order(sandbox, tmp_path, words, updater):
    direct_device(sandbox)
    package = with_updater() if updater else pkgbuild.build(IMAGES)
    (kernel, kernel_at, _), (program, program_at, _), (web, web_at, _) = \
        pkgbuild.entries(package)[KERNEL:ACTIVEX + 1]
    res = run(sandbox, tmp_path, package, *words)
    assert res.rc == 0, res.stdout
    gc = [("killall", ["/bin/killall", "-9", f"jffs2_gcd_mtd{i}"]) for i in range(8)]
    assert copy_named(res.all_calls()) == [
        ("pidof", ["/bin/pidof", "update"]), ("killall", ["/bin/killall", "daemon", "core"]),
        *gc, *erase_and_write("/dev/mtd4", kernel_at, kernel),
        *erase_and_write("/dev/mtd5", program_at, program),
        *erase_and_write("/dev/mtd6", web_at, web)]
    # what the writer read from the copy at the package's offsets is each checked image
    for dev, pos in [("/dev/mtd4", KERNEL), ("/dev/mtd5", PROGRAM), ("/dev/mtd6", ACTIVEX)]:
        assert res.file(dev) == IMAGES[pos], dev
    # the run's progress file starts at 0, never at an earlier run's value
    assert res.file("/tmp/rates_seen") == b"0\n60\n70\n"
    assert res.file("/tmp/update_rate.log") == b"100"
    for step in ["update uImage......\n", "update program......\n",
                 "update web oem activex & logo......\n"]:
        assert step in res.stdout
    # the summary names what was installed only when this run did not offer a hand-over
    assert ("update all success!" in res.stdout) == ("-loop" in words)
    assert res.sigterms == []
    assert res.file(RECORD).decode().startswith(
        "Previous Verion: INNER_OLD\nUpgraded Verion: INNER_NEW\n")
    assert not res.exists("/tmp/Program.bin")


def test_boot_loader_pass_publishes_progress_of_the_steps_before(sandbox, tmp_path):
    direct_device(sandbox)
    package = pkgbuild.build({**IMAGES, pkgbuild.UBOOT: b"U" * 900})
    res = run(sandbox, tmp_path, package, "uboot", "-loop", "-w", stdin="y\r")
    assert res.rc == 0, res.stdout
    assert copy_named(res.calls("nandwrite")) == [["/usr/sbin/nandwrite", "-p", "/dev/mtd1",
                                                   "-g", "4096", "-l", "900", "-m", IMAGE_COPY]]
    assert res.file("/dev/mtd1") == b"U" * 900
    assert res.file("/tmp/rates_seen") == b"80\n"
    assert "update uboot success!\n" in res.stdout
    assert res.file(RECORD) == b"an older record\n"  # not a full update


FAILURES = [
    # name, package options, words, exit status, message
    ("bad CRC", {"crc": 12345}, ["all"], 252, "update check crc failed."),
    ("bad CRC, forced", {"crc": 12345}, ["all", "-f"], 252, "update check crc failed."),
    ("incompatible board", {"boards": ("N1", "N2")}, ["all"], 253, "check update valid failed."),
    ("not newer", {"pub": "BNV21P01"}, ["all"], 254, "check update valid failed."),
    ("no package", None, ["all"], 255, "compare version failed."),
]


@pytest.mark.parametrize("name,options,words,code,message", FAILURES, ids=[f[0] for f in FAILURES])
def test_refused_update_keeps_running_with_its_code(sandbox, tmp_path, name, options, words,
                                                    code, message):
    direct_device(sandbox)
    services = [tftp_service(tmp_path)] if options is None else serve(tmp_path,
                                                                       with_updater(**options))
    res = sandbox.run(["update", "-tftp", "127.0.0.1", *words], services=services,
                      daemons=True, timeout=90)
    assert res.rc == code
    assert message in res.stdout
    # nothing of the package was started or written, so nothing to reboot for
    assert "Update failed. System reboot soon..." not in res.stdout
    assert res.stdout.endswith(". Nothing was changed.\n")
    assert res.calls("pkg_updater") == [] and res.calls("nandwrite") == []
    assert res.daemons_ended == {}
    assert res.file("/tmp/update_rate.log") == b"101"
    assert res.sigterms == []


def test_forced_update_of_an_older_package_goes_on(sandbox, tmp_path):
    device(sandbox)
    res = run(sandbox, tmp_path, with_updater(pub="BNV21P01"), "all", "-f")
    assert res.rc == 0
    assert res.calls("pkg_updater") == [
        ["/tmp/busybox", "update", "-local", "/tmp/", "all", "-f", "-w", "-loop"]]


@pytest.mark.parametrize("good", [True, False])
def test_check_only_verifies_and_never_reboots(sandbox, tmp_path, good):
    device(sandbox)
    package = with_updater() if good else with_updater(crc=1)
    res = run(sandbox, tmp_path, package, "all", "-check")
    assert res.sigterms == []
    assert res.calls("pkg_updater") == [] and res.calls("nandwrite") == []
    assert [n for n, _ in res.all_calls()] == ["pidof"]  # the daemons are left running
    if good:
        assert res.rc == 0
        assert "Update success" not in res.stdout
    else:
        assert res.rc == 252
        assert "update check crc failed.err:-4!\nload or update failed!err:-4\n" in res.stdout
        assert not res.exists("/tmp/Program.bin")
        # the scratch files are gone, but the progress file says that the check failed
        assert res.file("/tmp/update_rate.log") == b"101"


def test_wait_keeps_the_device_running_and_the_record_whole(sandbox, tmp_path):
    # The worker writes the update record and removes the package after the progress that ends
    # the watch; the process must not end before it has done so.
    device(sandbox)
    res = run(sandbox, tmp_path, with_updater(), "all", "-w")
    assert res.rc == 0
    assert res.sigterms == []
    assert res.stdout.endswith("done!")
    record = res.file(RECORD).decode().splitlines()
    assert record[:2] == ["Previous Verion: INNER_OLD", "Upgraded Verion: INNER_NEW"]
    assert len(record) == 3 and record[2].strip()
    assert not res.exists("/tmp/Program.bin")
