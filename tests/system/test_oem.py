"""OEM customization in the device sandbox: the customization archive, the manufacturing
file and the language settings, through the oem_driver test program (it calls the tool's
own entry points with the device's fixed paths)."""

import io
import os
import subprocess
import tarfile
import tempfile
import zipfile
from pathlib import Path

import pytest

from sandbox import BUILD

DRIVER = BUILD / "tests" / "drivers" / "oem_driver"

NVRAM = ("HW_VERSION=3\n"
         "DEVICE_SERIAL_NUMBER=SN-DEV-0001\n"
         "MAC_ADDRESS=00:11:22:33:44:55\n"
         "MAC_ADDRESS=66:77:88:99:aa:bb\n")


@pytest.fixture
def box(sandbox):
    sandbox.put("/bin/oem_driver", DRIVER.read_bytes(), mode=0o755)
    sandbox.put("/proc/nvram", NVRAM)
    return sandbox


def make_zip(members: dict[str, bytes]) -> bytes:
    """A ZIP archive made by Debian's zip from a tree of the given members."""
    with tempfile.TemporaryDirectory() as d:
        for name, data in members.items():
            p = Path(d, name)
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(data)
        names = sorted(members)
        subprocess.run(["zip", "-q", "-X", "out.zip", *names], cwd=d, check=True)
        return Path(d, "out.zip").read_bytes()


def tar_members(data: bytes) -> dict[str, bytes]:
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as t:
        return {m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile()}


MANU_IN = (b"DEVICE_SERIAL_NUMBER:SN-OEM\n"
           b"OEM_NAME:Acme \t\r\n"
           b"MAC_ADDRESS:ff:ff:ff:ff:ff:ff\n")
MANU_OUT = (b"DEVICE_SERIAL_NUMBER=SN-DEV-0001\n"
            b"OEM_NAME:Acme \t\r\n"
            b"MAC_ADDRESS=00:11:22:33:44:55\n")
LOGO = bytes(range(256)) * 8
RES = make_zip({"skin/a.png": b"\x89PNG" + bytes(100)})
CFG = b"@@\r\nE_CONFIG_VER:1.00\r\nOEM_LOGO:1\r\n$$\r\n"


def run_custom(box, archive: bytes, path="/tmp/custom.zip"):
    box.put(path, archive)
    return box.run(["oem_driver", "custom", path])


def test_archive_with_all_four_members(box):
    res = run_custom(box, make_zip({"oem/manuinfo.txt": MANU_IN, "oem/cfginfo.txt": CFG,
                                    "oem/bootlogo_non.gz": LOGO, "oem/res.zip": RES}))
    assert "oem_driver result=0\n" in res.stdout
    assert res.all_calls() == [
        ("loadtools", ["/usr/bin/loadtools", "/tmp/oem/manuinfoTmp.txt", "ManuInfo"]),
        ("loadtools", ["/usr/bin/loadtools", "/tmp/oem/cfginfo.txt", "CfgInfo"]),
        ("flash_tool", ["/usr/bin/flash_tool", "w", "/tmp/bootlogo_non.gz"]),
        ("flash_tool", ["/usr/bin/flash_tool", "w", "/tmp/res_compress.tar.gz"]),
    ]
    assert res.kept("loadtools") == [MANU_OUT, CFG]
    logo, packed = res.kept("flash_tool")
    assert logo == LOGO
    assert tar_members(packed) == {"res.zip": RES}
    # The logo was moved out of the staging directory; the adapted file stays behind.
    assert res.file("/tmp/bootlogo_non.gz") == LOGO and not res.exists("/tmp/oem/bootlogo_non.gz")
    assert res.file("/tmp/oem/manuinfoTmp.txt") == MANU_OUT
    log = res.log
    for record in ["mkdir -p /tmp/oem;unzip /tmp/custom.zip 'oem/*' -d /tmp .\n",
                   "UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt.\n",
                   "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo\n",
                   "loadtools /tmp/oem/cfginfo.txt CfgInfo\n",
                   "flash_tool w /tmp/bootlogo_non.gz\n",
                   "flash_tool w /tmp/res_compress.tar.gz\n"]:
        assert "[update.cpp " in log and "]" + record in log, record
        assert record not in res.stdout  # log only
    assert "failed" not in log


@pytest.mark.parametrize("members, flash_files, result", [
    ({"oem/res.zip": RES}, ["/tmp/res_compress.tar.gz"], 0),
    ({"manuinfo.txt": MANU_IN, "cfginfo.txt": CFG, "bootlogo_non.gz": LOGO, "res.zip": RES},
     [], 0),
], ids=["only-resources", "top-level-members"])
def test_archive_items_are_optional(box, members, flash_files, result):
    res = run_custom(box, make_zip(members))
    assert f"oem_driver result={result}\n" in res.stdout
    assert res.calls("loadtools") == []
    assert [a[2] for a in res.calls("flash_tool")] == flash_files
    assert "]UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt.\n" in res.log
    assert "failed" not in res.log


def test_members_beside_the_staging_directory_stay_packed(box):
    # "/tmp" holds the programs this tool runs; the archive may only fill "/tmp/oem".
    box.put("/tmp/busybox", b"applets", mode=0o755)
    res = run_custom(box, make_zip({"busybox": b"#!/bin/sh\n", "reboot": b"#!/bin/sh\n",
                                    "oem/cfginfo.txt": CFG}))
    assert "oem_driver result=0\n" in res.stdout
    assert res.file("/tmp/busybox") == b"applets"
    assert not res.exists("/tmp/reboot")
    assert res.kept("loadtools") == [CFG]


def test_members_stored_as_links_are_not_followed(box):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name in ["oem/cfginfo.txt", "oem/bootlogo_non.gz"]:
            link = zipfile.ZipInfo(name)
            link.create_system = 3  # Unix mode bits: a symbolic link
            link.external_attr = 0o120777 << 16
            z.writestr(link, "/etc/secret")
    box.put("/etc/secret", b"device secret")
    res = run_custom(box, out.getvalue())
    assert "oem_driver result=0\n" in res.stdout
    assert res.all_calls() == []
    assert "]/tmp/oem/cfginfo.txt is a symbolic link, not used.\n" in res.log


def test_corrupt_archive_loads_nothing(box):
    res = run_custom(box, make_zip({"oem/res.zip": RES})[:-40] + b"garbage")
    status = int(res.stdout.split("oem_driver result=")[1].split()[0])
    assert status != 0
    assert "]tar file /tmp/custom.zip failed.\n" in res.log
    assert res.all_calls() == []


def test_failing_tools_never_fail_the_customization(box):
    box.standin_exit("flash_tool", [5, 0])
    box.standin_exit("loadtools", [3, 4])
    res = run_custom(box, make_zip({"oem/manuinfo.txt": MANU_IN, "oem/cfginfo.txt": CFG,
                                    "oem/bootlogo_non.gz": LOGO, "oem/res.zip": RES}))
    assert "oem_driver result=0\n" in res.stdout
    log = res.log
    for record in ["UPDATE_LoadManuInfo failed.", "UPDATE_LoadCfgInfo failed.",
                   "UPDATE_LoadLogoFile bootlogo_non.gz failed."]:
        assert "]" + record + "\n" in log
    assert "UPDATE_LoadLogoFile res.zip failed." not in log
    # the resource archive was still handled after the logo failed
    assert [a[2] for a in res.calls("flash_tool")] == ["/tmp/bootlogo_non.gz",
                                                       "/tmp/res_compress.tar.gz"]


def test_names_with_shell_metacharacters_run_nothing(box):
    archive = make_zip({"oem/$(touch /tmp/pwned1).txt": b"x", "oem/;touch /tmp/pwned2;": b"y",
                        "oem/res.zip": RES})
    # the archive's own path is outside input too
    path = "/tmp/x $(touch /tmp/pwned3);'.zip"
    res = run_custom(box, archive, path)
    assert "oem_driver result=0\n" in res.stdout
    assert [a[2] for a in res.calls("flash_tool")] == ["/tmp/res_compress.tar.gz"]
    assert not any(res.exists(f"/tmp/pwned{i}") for i in (1, 2, 3))
    assert res.exists("/tmp/oem/;touch /tmp/pwned2;")


LONG = b"X" * 511
MANU_CASES = [
    # (input line(s), output line(s))
    (b"DEVICE_SERIAL_NUMBER:SN-OEM\n", b"DEVICE_SERIAL_NUMBER=SN-DEV-0001\n"),
    (b"OEM_NAME:Acme\x00\xff\r\n", b"OEM_NAME:Acme\x00\xff\r\n"),
    (b"MAC_ADDRESS:ff\n", b"MAC_ADDRESS=00:11:22:33:44:55\n"),   # first listing wins
    (b"MAC_ADDRESS_WIFI:ee\n", b"MAC_ADDRESS=00:11:22:33:44:55\n"),
    (b"MAC_ADDRESS\n", b"MAC_ADDRESS=00:11:22:33:44:55\n"),        # no colon
    (b"  MAC_ADDRESS:dd\n", b"  MAC_ADDRESS:dd\n"),                # leading spaces
    (b"BOARD_SERIAL_NUMBER:B-OEM\n", b"BOARD_SERIAL_NUMBER:B-OEM\n"),  # not in the nvram
    (b"no colon at all\n", b"no colon at all\n"),
    (LONG + b"MAC_ADDRESS:cc\n", LONG + b"MAC_ADDRESS=00:11:22:33:44:55\n"),  # two pieces
    (b"DEVICE_SERIAL_NUMBER:" + b"9" * 600 + b"\n",
     b"DEVICE_SERIAL_NUMBER=SN-DEV-0001\n" + (b"DEVICE_SERIAL_NUMBER:" + b"9" * 600 + b"\n")[511:]),
    (b"\n", b"\n"),
    (b"OEM_LAST:no line end", b"OEM_LAST:no line end"),
]


def test_manufacturing_file_keeps_the_device_identity(box):
    box.put("/tmp/oem/manuinfo.txt", b"".join(i for i, _ in MANU_CASES))
    res = box.run(["oem_driver", "manuinfo"])
    assert "oem_driver result=0\n" in res.stdout
    assert res.calls("loadtools") == [["/usr/bin/loadtools", "/tmp/oem/manuinfoTmp.txt",
                                       "ManuInfo"]]
    assert res.kept("loadtools") == [b"".join(o for _, o in MANU_CASES)]
    assert res.file("/tmp/oem/manuinfo.txt") == b"".join(i for i, _ in MANU_CASES)
    assert "]loadtools /tmp/oem/manuinfoTmp.txt ManuInfo\n" in res.log


def test_manufacturing_file_failures(box):
    box.standin_exit("loadtools", 6)
    box.put("/tmp/oem/manuinfo.txt", MANU_IN)
    box.mkdir("/tmp/dir.txt")
    box.put("/tmp/elsewhere/m.txt", MANU_IN)
    script = ("oem_driver manuinfo /tmp/none.txt; oem_driver manuinfo; "
              "oem_driver manuinfo /tmp/dir.txt; rm -rf /tmp/oem; "
              "oem_driver manuinfo /tmp/elsewhere/m.txt")
    res = box.run(["sh", "-c", script])
    results = [int(line.split("=")[1]) for line in res.stdout.splitlines()
               if line.startswith("oem_driver result=")]
    assert results == [0, 6, -1, -1]
    assert "Read MaunInfoFile: /tmp/dir.txt failed\n" in res.stdout
    assert "Write MaunInfoFile: /tmp/oem/manuinfoTmp.txt failed\n" in res.stdout
    log = res.log
    assert "]UPDATE_LoadManuInfo file : /tmp/none.txt.\n" in log
    assert "]UPDATE_AdaptManuInfo file failed: /tmp/dir.txt.\n" in log
    assert "]UPDATE_AdaptManuInfo file failed: /tmp/elsewhere/m.txt.\n" in log
    assert len(res.calls("loadtools")) == 1


def devcap(custom: str, current: str) -> str:
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<DevCap>\n  <Net Port="80"/>\n'
            f'  {custom}\n  <Ui>{current}</Ui>\n</DevCap>\n')


def cur(text: str) -> str:
    return f"<CurLanguage>{text}</CurLanguage>"


def cfg(*middle: str) -> bytes:
    return ("".join(f"{line}\r\n" for line in ("@@", "E_CONFIG_VER:1.00", *middle, "$$"))
            ).encode()


S3 = '<ACustomCfg SupportLanguage="3"/>'
LANG_CASES = [
    # (name, devcap text or None, cfginfo handed to loadtools or None, echoed records)
    ("english", devcap(S3, cur("1")), cfg("DEFAULT_LANGUAGE:EN", "SUPPORT_LANGUAGE:3"),
     ["Get xml language default:1, support:3."]),
    ("not supported", devcap(S3, cur("2")), None,
     ["Default language(2) is not in support language(3)."]),
    ("no custom node", devcap("", cur("0")), cfg("DEFAULT_LANGUAGE:ZH"),
     ["A custom node is NULL.", "Get xml language default:0, support:0."]),
    ("nothing given", devcap("<ACustomCfg/>", ""), None,
     ["Current language node is NULL.", "Default and support language are inexistence."]),
    ("not a number", devcap(S3, cur("x1")), cfg("SUPPORT_LANGUAGE:3"),
     ["Failed to change current language(x1).", "Get xml language default:255, support:3."]),
    ("31 empty code", devcap("", cur("31")), cfg("DEFAULT_LANGUAGE:"),
     ["A custom node is NULL.", "Get xml language default:31, support:0."]),
    ("40 without a set", devcap("", cur("40")), cfg(),
     ["A custom node is NULL.", "Get xml language default:40, support:0."]),
    ("40 with a set", devcap(S3, cur("40")), None,
     ["Default language(40) is not in support language(3)."]),
    ("256", devcap('<ACustomCfg SupportLanguage="1"/>', cur("256")),
     cfg("DEFAULT_LANGUAGE:ZH", "SUPPORT_LANGUAGE:1"), ["Get xml language default:0, support:1."]),
    ("all languages", devcap('<ACustomCfg SupportLanguage="4294967295"/>', cur("29")),
     cfg("DEFAULT_LANGUAGE:UK", "SUPPORT_LANGUAGE:ffffffff"),
     ["Get xml language default:29, support:-1."]),
    ("missing file", None, None, ["/var/devcap/devcap.xml inexistence"]),
    ("malformed", "<DevCap><ACustomCfg SupportLanguage='3'><Ui></DevCap>", None,
     ["XmlNode is NULL."]),
]


def test_language_settings_are_stored_again(box):
    # One device run for all cases: each puts its capability file in place and runs the driver.
    script = []
    for i, (name, xml, _, _) in enumerate(LANG_CASES):
        script.append(f"echo '=== {i}'")
        if xml is None:
            script.append("rm -f /var/devcap/devcap.xml")
        else:
            box.put(f"/var/devcap/case{i}.xml", xml)
            script.append(f"cp /var/devcap/case{i}.xml /var/devcap/devcap.xml")
        script.append("oem_driver language")
        script.append("test -e /tmp/cfginfo.txt && echo LEFT-BEHIND")
    res = box.run(["sh", "-c", "; ".join(script)])
    chunks = res.stdout.split("=== ")[1:]
    assert len(chunks) == len(LANG_CASES)
    for (name, _, _, records), chunk in zip(LANG_CASES, chunks):
        lines = chunk.splitlines()[1:]
        assert "LEFT-BEHIND" not in lines, name
        echoed = [line for line in lines if not line.startswith("oem_driver result=")
                  and not line.startswith("mxml:")]
        assert echoed == records, name
    expected = [c for _, _, c, _ in LANG_CASES if c is not None]
    assert res.kept("loadtools") == expected
    assert all(a[1:] == ["/tmp/cfginfo.txt", "CfgInfo"] for a in res.calls("loadtools"))
    assert res.log.count("]loadtools /tmp/cfginfo.txt CfgInfo\n") == len(expected)


def test_failing_loadtools_is_reported_and_the_file_removed(box):
    box.standin_exit("loadtools", 4)
    box.put("/var/devcap/devcap.xml", devcap(S3, cur("1")))
    res = box.run(["oem_driver", "language"])
    assert "Failed to load /tmp/cfginfo.txt, 4.\n" in res.stdout
    assert res.kept("loadtools") == [cfg("DEFAULT_LANGUAGE:EN", "SUPPORT_LANGUAGE:3")]
    assert not res.exists("/tmp/cfginfo.txt")
