"""The single-image path on the device: a bare image fetched over TFTP and written through
the device's /bin/busybox applets and NAND tools (stand-ins that record their argv)."""

from sandbox import build_setting, ftp_service, tftp_service

needs_board_key_0 = __import__("pytest").mark.skipif(
    build_setting("UPDATE_BOARD_KEY", "0") != "0", reason="partition devices of layout key 0")


def device(sandbox, cmdline="console=ttyS0 root=/dev/mtdblock5 rootfstype=jffs2"):
    sandbox.put("/.version", "PUB:V5.2.0.1\nINN:V5.2.0.1.240302\nBUILD:2024-03-02 09:05:07\n")
    sandbox.put("/proc/board_type", "N9000\n")
    sandbox.put("/proc/cmdline", cmdline + "\n")


@needs_board_key_0
def test_kernel_image_fetched_erased_and_written(sandbox, tmp_path):
    device(sandbox)
    image = bytes(range(256)) * 80 + b"tail"  # 20484 bytes: more than two TFTP blocks
    (tmp_path / "uImage").write_bytes(image)

    r = sandbox.run(["update", "-d", "-tftp", "127.0.0.1", "uImage"],
                    services=[tftp_service(tmp_path)], pid1_reboots=True)

    assert r.rebooted, r
    assert r.stdout.endswith("Update success. System reboot now..."), r.stdout
    assert r.file("/tmp/uImage") == image
    assert r.calls("busybox") == [["/bin/busybox", "flash_eraseall", "/dev/mtd4"]]
    assert r.calls("nandwrite") == [
        ["/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g", "0", "-l", str(len(image)), "-m",
         "/tmp/uImage"]]
    assert [a[1:] for a in r.calls("killall")] == [["daemon", "core"]]
    assert "loading cmd: tftp -g -r uImage -l /tmp/uImage 127.0.0.1 -b 8192" in r.log
    assert "loading done!" in r.log
    assert "Begin write flash, mtd:/dev/mtd4\n" in r.stdout
    assert "Write flash over." in r.stdout
    assert "MTD_PROGRAM" not in r.stdout


@needs_board_key_0
def test_program_image_with_path_goes_through_nandwrite_o(sandbox, tmp_path):
    device(sandbox, "root=ubi0:rootfs rootfstype=squashfs")
    (tmp_path / "fw").mkdir()
    (tmp_path / "fw" / "program.img").write_bytes(b"P" * 5000)

    r = sandbox.run(["update", "-d", "-tftp", "127.0.0.1", "program", "-path", "fw", "-wait"],
                    services=[tftp_service(tmp_path)])

    assert r.rc == 0, r
    assert r.calls("nandwrite") == [
        ["/usr/sbin/nandwrite", "-o", "/dev/mtd5", "-g", "0", "-l", "5000", "-m",
         "/tmp/program.img"]]


@needs_board_key_0
def test_missing_image_erases_nothing(sandbox, tmp_path):
    device(sandbox)

    r = sandbox.run(["update", "-d", "-tftp", "127.0.0.1", "uImage"],
                    services=[tftp_service(tmp_path)], timeout=60)

    assert r.rc == 255, r
    assert r.calls("busybox") == []
    assert r.calls("nandwrite") == []
    assert r.log.count("loading cmd: ") == 1
    assert "load image file failed! please try again!" in r.stdout
    assert "load or update failed!" in r.stdout


@needs_board_key_0
def test_ftp_fetch_quotes_the_password_and_logs_only_the_mask(sandbox, tmp_path):
    device(sandbox)
    (tmp_path / "activex.img").write_bytes(b"A" * 3000)
    password = "p w$(x)"

    r = sandbox.run(["update", "-d", "-ftp", "127.0.0.1", "activex", "-username", "op",
                     "-password", password, "-wait"],
                    services=[ftp_service(tmp_path, port=21, user="op", password=password)])

    assert r.rc == 0, r
    assert r.file("/tmp/activex.img") == b"A" * 3000
    assert "loading cmd: ftpget -u op -p ****** 127.0.0.1 /tmp/activex.img activex.img" in r.log
    assert "p w" not in r.log and "p w" not in r.stdout
    assert r.calls("nandwrite")[0][1:3] == ["-o", "/dev/mtd6"]

