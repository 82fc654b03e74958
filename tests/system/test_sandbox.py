"""The device sandbox itself: what the system tests of the tool rely on."""

import os

from sandbox import ftp_service, tftp_service


def test_device_view_of_kernel_files_and_tmp(sandbox):
    sandbox.put("/proc/board_type", "N9000\n")
    sandbox.put("/proc/rmc/test", "")
    sandbox.put("/tmp/seeded", "x")
    res = sandbox.run(["sh", "-c", "cat /proc/board_type; readlink /proc/self/exe; "
                                   "stat -f -c %T /tmp; cat /tmp/seeded; echo r > /proc/rmc/test; "
                                   "echo out; echo err >&2; exit 7"])
    assert res.rc == 7
    assert res.stdout == "N9000\n/bin/busybox.real\ntmpfs\nxout\n"
    assert res.stderr == "err\n"
    assert res.file("/proc/rmc/test") == b"r\n"
    assert res.log is None and not res.exists("/var/log/update.log")


def test_standins_record_argv_and_take_chosen_status(sandbox):
    sandbox.standin_exit("nandwrite", [3, 0])
    sandbox.put("/tmp/cfg.txt", "lang=1\n")
    sandbox.put_standin("/tmp/reboot", "tmp_reboot")
    res = sandbox.run(["sh", "-c",
                       "for i in 1 2 3; do /usr/sbin/nandwrite -p /dev/mtd3 'a b' ''; echo $?; done;"
                       "loadtools /tmp/cfg.txt CfgInfo; flash_tool w /tmp/none; /tmp/reboot; "
                       "/bin/busybox flashcp -v f /dev/mtd1; /bin/busybox echo real"])
    assert res.stdout == "3\n0\n0\nreal\n"
    assert res.calls("nandwrite") == [["/usr/sbin/nandwrite", "-p", "/dev/mtd3", "a b", ""]] * 3
    assert [n for n, _ in res.all_calls()] == ["nandwrite"] * 3 + [
        "loadtools", "flash_tool", "tmp_reboot", "busybox"]
    assert res.kept("loadtools") == [b"lang=1\n"]
    assert res.kept("flash_tool") == [None]
    assert res.calls("busybox") == [["/bin/busybox", "flashcp", "-v", "f", "/dev/mtd1"]]


def test_pidof_and_killall_see_the_sandbox_processes(sandbox):
    res = sandbox.run(["sh", "-c", "pidof daemon >/dev/null && echo up; killall daemon core; "
                                   "echo k=$?; pidof core; echo p=$?; killall core; echo k=$?"],
                      daemons=True)
    assert res.stdout == "up\nk=0\np=1\nk=1\n"
    assert res.daemons_ended == {"daemon": "TERM", "core": "TERM"}


def test_pid1_records_ignores_or_reboots_on_sigterm(sandbox):
    cmd = ["sh", "-c", "kill -TERM 1; sleep 0.3; kill -TERM 1; echo alive"]
    res = sandbox.run(cmd)
    assert res.stdout == "alive\n" and len(res.sigterms) == 2
    assert 0.2 < res.sigterms[1] - res.sigterms[0] < 1.5
    res = sandbox.run(cmd, pid1_ignores_term=True)
    assert res.stdout == "alive\n" and res.sigterms == []
    res = sandbox.run(cmd, pid1_reboots=True)
    assert res.rebooted and res.stdout == "" and len(res.sigterms) == 1


def test_timeout_ends_everything(sandbox):
    res = sandbox.run(["sleep", "30"], timeout=1, allow_timeout=True)
    assert res.timed_out and res.duration < 10


def test_peers_answer_inside_the_namespace(sandbox, tmp_path):
    data = os.urandom(20000)
    (tmp_path / "Program.bin").write_bytes(data)
    fetch = ("tftp -g -r Program.bin -l /tmp/a -b 8192 127.0.0.1 && "
             "ftpget -u admin -p secret -P 2121 127.0.0.1 /tmp/b Program.bin")
    peers = [tftp_service(tmp_path), ftp_service(tmp_path, password="secret")]
    sandbox.record_applet("tftp")
    sandbox.record_applet("ftpget")
    res = sandbox.run(["sh", "-c", fetch], services=peers)
    assert res.rc == 0
    assert res.file("/tmp/a") == data and res.file("/tmp/b") == data
    assert res.calls("tftp") == [["/usr/bin/tftp", "-g", "-r", "Program.bin", "-l", "/tmp/a",
                                  "-b", "8192", "127.0.0.1"]]
    # a chosen status stands in for the transfer
    sandbox.standin_exit("ftpget", 1)
    res = sandbox.run(["sh", "-c", fetch], services=peers)
    assert res.rc == 1 and res.file("/tmp/a") == data and not res.exists("/tmp/b")
    assert len(res.calls("ftpget")) == 1


def test_remount_is_recorded(sandbox):
    res = sandbox.run(["mount", "-o", "remount,ro", "-t", "jffs2", "/dev/mtdblock3", "/mnt"])
    assert res.rc == 0
    assert res.calls("mount") == [["/bin/mount", "-o", "remount,ro", "-t", "jffs2",
                                   "/dev/mtdblock3", "/mnt"]]


def test_unit_suites_bound_to_device_paths(sandbox):
    # the device view those suites expect: eight MTD devices
    sandbox.put("/proc/mtd", "dev:    size   erasesize  name\n" + "".join(
        f'mtd{i}: 00100000 00020000 "part{i}"\n' for i in range(8)))
    res = sandbox.run_unit_tests("Sandbox*")
    assert res.rc == 0, res.stdout + res.stderr
    assert "[  PASSED  ]" in res.stdout and "[  PASSED  ] 0 tests" not in res.stdout


def test_terminal_input_arrives_after_the_switch_to_raw_mode(sandbox):
    script = "saved=$(stty -g); stty raw -echo; dd bs=1 count=4 2>/dev/null; stty $saved"
    res = sandbox.run(["sh", "-c", script], stdin="yes\r", stdin_tty=True, timeout=10)
    assert (res.rc, res.stdout, res.tty_echo, res.tty_restored) == (0, "yes\r", b"", True)
