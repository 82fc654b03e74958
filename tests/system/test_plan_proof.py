"""What the install plan proves before the operator is asked and before anything is stopped,
in the device sandbox: a step whose command line cannot be built (the web client's included,
whose write would otherwise be skipped while the run ended as a success) refuses the run,
naming the step; no question, no daemon stopped, no tool run. And a single image (-d) that
was written ends at progress 100."""

import pytest

import pkgbuild
from pkgbuild import ACTIVEX, UBOOT
from sandbox import tftp_service
from test_install import IMAGES, direct_device
from test_install_plan import assert_nothing_changed
from test_single_image import device as image_device
from test_single_image import needs_board_key_0

# a package directory whose Program.bin path is longer than a command-line word may be
LONG_DIR = "/mnt/usb/" + "d" * 60

REFUSALS = [
    # name, kind words, the step named in the refusal
    ("web client only", ["activex", "-w"], "update web oem activex & logo"),
    ("boot loader, asked after the plan", ["uboot", "-loop", "-w"], "loading u-boot.bin"),
]


@pytest.mark.parametrize("name,words,step", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_unbuildable_step_refuses_before_anything_is_asked_or_stopped(sandbox, name, words,
                                                                      step):
    direct_device(sandbox)
    sandbox.put(f"{LONG_DIR}/Program.bin",
                pkgbuild.build({**IMAGES, ACTIVEX: b"W" * 700, UBOOT: b"U" * 900}))
    res = sandbox.run(["update", "-local", LONG_DIR, *words], stdin="y\r", daemons=True,
                      timeout=60)
    assert res.rc == 255, res.stdout
    assert (f"{step}: Invalid argument: '{LONG_DIR}/Program.bin' is not one word of at most 63 "
            "characters\n") in res.stdout
    assert "update plan refused, nothing changed.\n" in res.stdout
    assert "please confirm" not in res.stdout and "risk to update u-boot" not in res.stdout
    assert_nothing_changed(res)
    assert res.daemons_ended == {}
    assert "done!" not in res.stdout and "success" not in res.stdout
    assert res.file("/tmp/update_result.log") == b"-1 plan-refused\n"


@needs_board_key_0
def test_written_single_image_ends_at_progress_100(sandbox, tmp_path):
    image_device(sandbox)
    (tmp_path / "uImage").write_bytes(b"K" * 5000)
    res = sandbox.run(["update", "-d", "-tftp", "127.0.0.1", "uImage", "-w"],
                      services=[tftp_service(tmp_path)])
    assert res.rc == 0, res.stdout
    assert "Write flash over." in res.stdout
    assert res.file("/tmp/update_rate.log") == b"100"
    assert res.file("/tmp/update_result.log") == b"0 ok\n"
