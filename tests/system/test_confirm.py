"""The operator's confirmation before a boot-loader update: on a real terminal (a pty driving
the confirmation of the unit-test binary) and in a whole update on the device."""

import os
import pty
import signal
import subprocess
import termios
import time

import pytest

import pkgbuild
from pkgbuild import UBOOT, UPDATER
from sandbox import UNIT_BIN
from test_install import IMAGES, UPDATER_SCRIPT, device, serve

FATAL = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
PROMPT = (b"\r\nplease make sure the device will not be powered off or rebooted while updating!"
          b"\r\nplease confirm (y/n):")


class Terminal:
    """The confirmation running on the slave side of a pty."""

    def __init__(self, mode="ask", ignored=()):
        self.master, self.slave = pty.openpty()
        attrs = termios.tcgetattr(self.slave)
        attrs[1] &= ~termios.OPOST  # the output reaches the test byte for byte
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.before = termios.tcgetattr(self.slave)
        self.stty_before = self.stty()
        env = dict(os.environ, UPDATE_CONFIRM_TTY=mode)
        # the signals as a starter leaves them: default, or ignored as a shell's background
        # job ignores SIGINT and SIGQUIT (this test may itself run as one)
        def dispositions():
            for sig in FATAL:
                signal.signal(sig, signal.SIG_IGN if sig in ignored else signal.SIG_DFL)
        self.proc = subprocess.Popen([str(UNIT_BIN), "--gtest_filter=ConfirmTty.*"],
                                     stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                     start_new_session=True, env=env, preexec_fn=dispositions)
        self.out = b""

    def stty(self):
        return subprocess.run(["stty", "-a"], stdin=self.slave, capture_output=True,
                              text=True, check=True).stdout

    def read_until(self, marker, timeout=10):
        end = time.monotonic() + timeout
        while marker not in self.out:
            assert time.monotonic() < end, self.out
            os.set_blocking(self.master, False)
            try:
                self.out += os.read(self.master, 4096)
            except BlockingIOError:
                time.sleep(0.01)

    def wait_raw(self, timeout=10):
        # input typed before the program switched the terminal is discarded by design
        end = time.monotonic() + timeout
        while termios.tcgetattr(self.slave)[3] & termios.ICANON:
            assert time.monotonic() < end
            time.sleep(0.01)

    def answer(self, keys: bytes):
        self.read_until(PROMPT)
        self.wait_raw()
        os.write(self.master, keys)

    def finish(self):
        self.proc.wait(timeout=10)
        self.after = termios.tcgetattr(self.slave)
        self.stty_after = self.stty()
        os.close(self.master)
        os.close(self.slave)


@pytest.mark.parametrize("keys,result,answer,echo", [
    (b"y\r", 0, b"y", b"y"),
    (b"yes\r", 0, b"yes", b"yes"),
    (b"Y\r", -1, b"Y", b"Y"),
    (b"ye\r", -1, b"ye", b"ye"),
    (b"no\r", -1, b"no", b"no"),
    (b"\r", -1, b"", b""),
    (b"yx\x7f\x08\r", 0, b"y", b"yx\x08 \x08"),
    (b"ye\x1b[Ds\r", 0, b"yes", b"yes"),
    (b"[y\r", 0, b"y", b"y"),
    (b"y\nes\r", 0, b"yes", b"yes"),
    (b"a" * 600 + b"\r", -1, b"a" * 511, b"a" * 511),
])
def test_answer_on_a_real_terminal(keys, result, answer, echo):
    term = Terminal()
    term.answer(keys)
    term.read_until(b"RESULT=")
    term.read_until(b"]\n")
    term.finish()
    start = term.out.index(PROMPT) + len(PROMPT)
    assert term.out[start:].startswith(echo + b"\nRESULT=")
    assert f"RESULT={result} ANSWER=[".encode() + answer + b"]\n" in term.out
    # the terminal is as it was before the question
    assert term.after == term.before
    assert term.stty_after == term.stty_before


def test_end_of_input_ends_the_answer():
    term = Terminal()
    term.answer(b"yes\x04")  # raw mode: ^D is an ordinary byte, ignored
    time.sleep(0.2)
    os.write(term.master, b"\r")
    term.read_until(b"]\n")
    term.finish()
    assert b"RESULT=0 ANSWER=[yes]" in term.out


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_terminal_restored_when_a_signal_ends_the_question(sig):
    term = Terminal()
    term.answer(b"ye")
    term.read_until(PROMPT + b"ye")
    os.kill(term.proc.pid, sig)
    term.finish()
    assert term.proc.returncode == -sig
    assert term.after == term.before
    assert term.stty_after == term.stty_before


def test_an_ignored_signal_leaves_the_question_open():
    term = Terminal(ignored=(signal.SIGINT, signal.SIGQUIT))
    term.answer(b"ye")
    term.read_until(PROMPT + b"ye")
    os.kill(term.proc.pid, signal.SIGINT)
    os.kill(term.proc.pid, signal.SIGQUIT)
    time.sleep(0.3)
    os.write(term.master, b"s\r")  # still raw: the answer goes on where it was
    term.read_until(b"]\n")
    term.finish()
    assert b"RESULT=0 ANSWER=[yes]" in term.out
    assert term.after == term.before


def test_terminal_restored_when_the_process_ends_during_the_question():
    term = Terminal("exit")
    term.read_until(PROMPT)
    term.finish()
    assert term.proc.returncode == 3
    assert term.after == term.before
    assert term.stty_after == term.stty_before


def uboot_package():
    return pkgbuild.build({**IMAGES, UBOOT: b"U" * 900, UPDATER: UPDATER_SCRIPT})


def test_loop_request_asks_and_declining_ends_the_update(sandbox, tmp_path):
    device(sandbox)
    res = sandbox.run(["update", "-tftp", "127.0.0.1", "uboot", "-loop", "-w"], stdin="no\r",
                      services=serve(tmp_path, uboot_package()), timeout=60)
    assert res.rc == 255
    assert ("warning: it will be a risk to update u-boot!" + PROMPT.decode() +
            "no\r\nuser quit updating u-boot.bin!err:-1!\n") in res.stdout
    assert res.calls("nandwrite") == [] and res.calls("pkg_updater") == []


def test_request_with_the_updater_kind_does_not_ask(sandbox, tmp_path):
    device(sandbox)
    res = sandbox.run(["update", "-tftp", "127.0.0.1", "uboot", "-w"], stdin="no\r",
                      services=serve(tmp_path, uboot_package()), timeout=60)
    assert res.rc == 0, res.stdout
    assert "please confirm" not in res.stdout
    assert res.calls("pkg_updater") == [
        ["/tmp/busybox", "update", "-local", "/tmp/", "uboot", "-w", "-loop"]]


@pytest.mark.parametrize("answer,code", [("no\r", 255), ("y\r", 0)])
def test_request_offering_the_hand_over_asks_when_the_package_has_no_updater(
        sandbox, tmp_path, answer, code):
    # nobody else would ask: this process writes the boot loader itself
    device(sandbox)
    sandbox.put_standin("/tmp/update", "tmp_busybox")
    package = pkgbuild.build({**IMAGES, UBOOT: b"U" * 900})
    res = sandbox.run(["update", "-tftp", "127.0.0.1", "uboot", "-w"], stdin=answer,
                      services=serve(tmp_path, package), timeout=60)
    assert res.rc == code, res.stdout
    assert "warning: it will be a risk to update u-boot!" + PROMPT.decode() in res.stdout
    assert res.calls("pkg_updater") == []
    assert (res.calls("nandwrite") != []) == (code == 0)
    if code:
        assert "\r\nuser quit updating u-boot.bin!" in res.stdout
        assert res.file("/tmp/update_result.log") == b"-1 declined\n"


@pytest.mark.parametrize("answer,code", [("y\r", 0), ("yes\r", 0), ("Y\r", 255), ("\r", 255)])
def test_whole_update_asks_on_the_device_terminal(sandbox, tmp_path, answer, code):
    device(sandbox)
    sandbox.put_standin("/tmp/update", "tmp_busybox")
    res = sandbox.run(["update", "-tftp", "127.0.0.1", "uboot", "-loop", "-w"], stdin=answer,
                      stdin_tty=True, services=serve(tmp_path, uboot_package()), timeout=60)
    assert res.rc == code, res.stdout
    shown = answer.rstrip("\r")
    assert "warning: it will be a risk to update u-boot!" + PROMPT.decode() + shown in res.stdout
    assert res.tty_echo == b""  # the program echoes, the terminal does not
    assert res.tty_restored
    assert (res.calls("nandwrite") != []) == (code == 0)
    if code:
        assert "\r\nuser quit updating u-boot.bin!" in res.stdout


def test_check_only_boot_loader_request_leaves_the_environments_alone(sandbox, tmp_path):
    # a device whose boot environments would need re-sealing for this image; a check-only
    # run verifies the package and writes nothing, the environments included
    device(sandbox)
    sandbox.put("/.version", "PUB:BNV21P01\nINN:PLTMK520S114D07_X\nBUILD:2024-01-02 03:04:05\n")
    res = sandbox.run(["update", "-tftp", "127.0.0.1", "uboot", "-loop", "-check"],
                      stdin="y\r", stdin_tty=True, services=serve(tmp_path, uboot_package()),
                      timeout=60)
    assert res.rc == 0, res.stdout
    assert "envcrc" not in res.stdout and "need to update env" not in res.stdout
    assert "/dev/mtd2" not in res.stdout
    assert res.calls("nandwrite_mboot") == [] and res.calls("nandwrite") == []
    assert res.sigterms == []
