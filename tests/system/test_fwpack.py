"""fwpack on the host: create -> verify -> info --json round trip, the device's own reader
accepting its packages, an independent CRC reference, refusals of broken packages."""

import hashlib
import json
import os
import random
import shutil
import subprocess
from pathlib import Path

import crcmod.predefined
import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("UPDATE_BUILD_DIR", REPO / "build")).resolve()
FWPACK = BUILD / "tools" / "fwpack" / "fwpack"
DRIVER = BUILD / "tests" / "drivers" / "package_driver"
MPEG2 = crcmod.predefined.mkCrcFun("crc-32-mpeg")

pytestmark = pytest.mark.skipif(not FWPACK.exists(), reason="fwpack not built")


def fwpack(*args, check=True):
    r = subprocess.run([str(FWPACK), *map(str, args)], capture_output=True, text=True)
    if check:
        assert r.returncode == 0, r.stderr
    return r


def driver(*args):
    r = subprocess.run([str(DRIVER), *map(str, args)], capture_output=True, text=True)
    out = {}
    for line in r.stderr.splitlines():
        key, _, value = line.partition("=")
        out.setdefault(key, []).append(value)
    return r.returncode, out, r.stdout


def info(pkg, *extra):
    return json.loads(fwpack("info", "--json", *extra, pkg).stdout)


@pytest.fixture
def images(tmp_path):
    rnd = random.Random(4)
    sizes = {"kernel": 70000, "program": 262145, "activex": 1, "uboot": 4096,
             "config": 300, "updater": 5000, "custom": 777}
    files = {}
    for kind, size in sizes.items():
        p = tmp_path / f"{kind}.img"
        p.write_bytes(bytes(rnd.getrandbits(8) for _ in range(size)))
        files[kind] = p
    return files


# Positions of layout key 0: boot loader 0, config 2, kernel 3, program 4, web client 5,
# updater 5 + 3, customization 5 + 5.
KEY0 = {"uboot": 0, "config": 2, "kernel": 3, "program": 4, "activex": 5, "updater": 8,
        "custom": 10}


def test_round_trip_of_every_field(tmp_path, images):
    pkg = tmp_path / "Program.bin"
    args = ["create", "-o", pkg, "--inner", "IN-2026.12 build 7", "--text", "release",
            "--pub", "B3123P01L02", "--board", "NVR-4", "--board", "DVR 8",
            "--name", "kernel=uImage.bin", "--flash-offset", "uboot=0x40000"]
    for kind, path in images.items():
        args += [f"--{kind}", path]
    fwpack(*args)
    assert fwpack("verify", pkg).stdout.strip().endswith("OK")

    data = pkg.read_bytes()
    doc = info(pkg)
    assert doc["inner_version"] == "IN-2026.12 build 7"
    assert doc["text"] == "release"
    assert doc["pub_version"] == "B3123P01L02"
    assert doc["boards"] == ["NVR-4", "DVR 8"]
    assert doc["stored_crc"] == doc["computed_crc"] == MPEG2(data[4096:])
    assert doc["crc_sum"] == str(MPEG2(data[4096:]))
    assert doc["crc_ok"] and doc["ok"] and doc["problems"] == []
    assert doc["count"] == 11 and doc["size"] == len(data)
    by_pos = {e["position"]: e for e in doc["entries"]}
    for kind, pos in KEY0.items():
        e = by_pos[pos]
        assert e["kind"] == kind
        assert e["length"] == images[kind].stat().st_size
        assert data[e["offset"]:e["offset"] + e["length"]] == images[kind].read_bytes()
        expected_name = "uImage.bin" if kind == "kernel" else f"{kind}.img"
        assert e["name"] == expected_name
    assert by_pos[0]["flash_offset"] == 0x40000
    assert by_pos[3]["flash_offset"] == 0xA00000  # kernel partition of key 0
    for pos in (1, 6, 7, 9):
        assert by_pos[pos]["length"] == 0

    # The device's reader sees the same table and accepts the CRC and the header.
    rc, out, stdout = driver("table", pkg)
    assert rc == 0 and out["count"] == ["11"], out
    assert "sub image count 11" in stdout
    entries = {int(v.split()[0]): v.split() for v in out["entry"]}
    assert entries[4][1:4] == [str(by_pos[4]["length"]), str(by_pos[4]["offset"]),
                               str(by_pos[4]["flash_offset"])]
    rc, out, _ = driver("crc", pkg)
    assert rc == 0 and out["crc"] == ["0"]
    _, out, _ = driver("decide", pkg, 0, "B3122", "DVR 8")
    assert out["decide"] == ["0"] and out["image_pub"] == ["B3123P01L02"]
    assert out["stored_crc"] == [str(doc["stored_crc"])]
    _, out, _ = driver("decide", pkg, 0, "B3122", "NVR-5")
    assert out["decide"] == ["-3"]

    for kind, pos in KEY0.items():
        out_file = tmp_path / f"{kind}.out"
        fwpack("extract", "--kind", kind, "-o", out_file, pkg)
        assert out_file.read_bytes() == images[kind].read_bytes()
    fwpack("extract", "--pos", 4, "-o", tmp_path / "p4", pkg)
    assert (tmp_path / "p4").read_bytes() == images["program"].read_bytes()


def test_changed_payload_byte_is_refused_and_header_byte_is_not(tmp_path, images):
    pkg = tmp_path / "Program.bin"
    fwpack("create", "-o", pkg, "--pub", "B3123", "--board", "NVR",
           "--kernel", images["kernel"], "--program", images["program"])
    good = pkg.read_bytes()
    doc = info(pkg)
    for offset, accepted in ((4095, True), (2052 + 3 * 144 + 140, True), (4096, False),
                             (4096 + 262144, False), (len(good) - 1, False)):
        bad = bytearray(good)
        bad[offset] ^= 0x80
        pkg.write_bytes(bytes(bad))
        rc, out, _ = driver("crc", pkg)
        assert (out["crc"] == ["0"]) == accepted, offset
        r = fwpack("verify", pkg, check=False)
        assert (r.returncode == 0) == accepted, (offset, r.stderr)
        if not accepted:
            assert "does not match the stored" in r.stderr
    assert doc["stored_crc"] == MPEG2(good[4096:])


@pytest.mark.parametrize("args,problem", [
    (["--crc", "12345"], "does not match the stored 12345"),
    (["--no-crc"], "no crcSum field"),
    (["--raw-count", "0"], "sub image count is 0"),
    (["--raw-count", "15"], "sub image count 15 is above 14"),
    (["--raw-entry", "6:100:4000"], "entry 6: offset 4000 is below 4096"),
    (["--raw-entry", "6:100000:4096"], "entries 3 and 6 overlap"),
    (["--raw-entry", "6:10:999999999"], "entry 6: ends at 1000000009, beyond the end"),
    (["--truncate", "5000"], "entry 3: ends at"),
    (["--truncate", "2000"], "no sub image count"),
])
def test_verify_refuses_broken_packages(tmp_path, images, args, problem):
    pkg = tmp_path / "Program.bin"
    fwpack("create", "-o", pkg, "--pub", "B3123", "--board", "NVR",
           "--kernel", images["kernel"], *args)
    r = fwpack("verify", pkg, check=False)
    assert r.returncode == 1
    assert problem in r.stderr
    doc = info(pkg)
    assert not doc["ok"] and any(problem in p for p in doc["problems"])


@pytest.mark.parametrize("count", ["0", "15"])
def test_device_reader_refuses_bad_counts(tmp_path, images, count):
    pkg = tmp_path / "Program.bin"
    fwpack("create", "-o", pkg, "--kernel", images["kernel"], "--raw-count", count)
    rc, out, stdout = driver("table", pkg)
    assert rc == 1 and out["table"] == ["none"]
    assert f"Read image file failed. BinFile:{pkg}" in stdout


def test_fourteen_entries_and_full_fields(tmp_path, images):
    pkg = tmp_path / "Program.bin"
    inner, pub, text = "i" * 128, "B3123" + "P01" + "x" * 20, "t" * 32
    args = ["create", "-o", pkg, "--inner", inner, "--text", text, "--pub", pub,
            "--board", "b" * 19, "--align", "512"]
    for pos in range(14):
        args += ["--image", f"{pos}={images['config']}"]
    args += ["--name", "13=" + "N" * 128]
    fwpack(*args)
    doc = info(pkg)
    # a public version past the grammar's end is read by no device (only a forced update
    # takes it): the one problem of this package
    assert doc["count"] == 14
    assert doc["problems"] == [f"public version '{pub}' (not a version): no device installs it "
                               "unless forced"]
    assert doc["inner_version"] == inner and doc["pub_version"] == pub and doc["text"] == text
    assert doc["entries"][13]["name"] == "N" * 128
    assert all(e["offset"] % 512 == 0 for e in doc["entries"])
    rc, out, _ = driver("table", pkg)
    assert rc == 0 and out["entry"][13].endswith("N" * 128)


@pytest.mark.parametrize("args,message", [
    (["--slave-kernel", "{kernel}"], "has no slave-kernel partition"),
    (["--kernel", "{kernel}", "--image", "3={kernel}"], "both sit at position 3"),
    (["--kernel", "/nonexistent/k"], "cannot open /nonexistent/k"),
    (["--inner", "x" * 129], "too long"),
    (["--pub", "a$b"], "hold a '$'"),
    (["--board", "a$b"], "hold a '$'"),
    (["--key", "9"], "unknown layout key '9'"),
    (["--count", "15"], "--count takes 1..14"),
    (["--count", "2", "--kernel", "{kernel}"], "leaves out the image at position 3"),
    (["--raw-entry", "14:1:4096"], "--raw-entry takes"),
    (["--frobnicate"], "unknown option '--frobnicate'"),
    (["--kernel"], "option --kernel needs a value"),
])
def test_create_refuses_bad_input(tmp_path, images, args, message):
    args = [a.format(kernel=images["kernel"]) for a in args]
    r = fwpack("create", "-o", tmp_path / "Program.bin", *args, check=False)
    assert r.returncode in (2, 3), r
    assert message in r.stderr


def test_option_forms_give_the_same_package(tmp_path, images):
    # "--opt VALUE", "--opt=VALUE", "-o FILE", "-oFILE" and "-o=FILE" (FILE, as it always was)
    k = images["kernel"]
    forms = [["-o", "a.bin", "--kernel", k, "--pub", "B3123", "--board", "N"],
             ["--output=b.bin", f"--kernel={k}", "--pub=B3123", "--board=N"],
             ["--board", "N", "--pub", "B3123", "-oc.bin", "--kernel", k],
             ["--kernel", k, "-o=d.bin", "--board", "N", "--pub", "B3123"]]
    for args in forms:
        r = subprocess.run([str(FWPACK), "create", *map(str, args)], cwd=tmp_path,
                           capture_output=True, text=True)
        assert r.returncode == 0, (args, r.stderr)
    data = {n: (tmp_path / n).read_bytes() for n in ("a.bin", "b.bin", "c.bin", "d.bin")}
    assert len(set(data.values())) == 1, sorted(data)
    # after "--" a word starting with '-' is the package
    shutil.copy(tmp_path / "a.bin", tmp_path / "-p.bin")
    r = subprocess.run([str(FWPACK), "verify", "--", "-p.bin"], cwd=tmp_path,
                       capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout == "-p.bin: OK\n", r.stderr


@pytest.mark.parametrize("args,message", [
    (["create", "--kern", "k"], "unknown option '--kern'"),  # no abbreviations
    (["info", "--js", "p"], "unknown option '--js'"),
    (["verify", "--quiet=1", "p"], "unknown option '--quiet=1'"),
    (["check", "--boa", "N"], "unknown option '--boa'"),
    (["extract", "--pos"], "option --pos needs a value"),
    (["extract", "-o"], "option -o needs a value"),
    (["create", "--key", "99", "--bogus"], "unknown layout key '99'"),  # the first fault
    (["info", "a", "b", "--bogus"], "more than one package given ('b')"),
    (["create", "--kernel", "k", "stray"], "unexpected argument 'stray'"),
])
def test_command_line_faults_are_named_in_order(args, message):
    r = fwpack(*args, check=False)
    assert r.returncode == 2
    assert r.stderr == f"fwpack: {message}\nTry 'fwpack --help'.\n"


def test_layout_keys_place_kinds_by_their_slots(tmp_path, images):
    pkg = tmp_path / "Program.bin"
    # Key 3 (NOR, slave board): the slave images sit at 11..13.
    fwpack("create", "-o", pkg, "--key", 3, "--slave-uboot", images["uboot"],
           "--slave-kernel", images["kernel"], "--slave-program", images["config"],
           "--tvconfig", images["config"], check=False)
    r = fwpack("create", "-o", pkg, "--key", 3, "--slave-uboot", images["uboot"],
               "--slave-kernel", images["kernel"], "--slave-program", images["config"])
    doc = info(pkg, "--key", 3)
    kinds = {e["position"]: e["kind"] for e in doc["entries"] if e["length"]}
    assert kinds == {11: "slave-uboot", 12: "slave-kernel", 13: "slave-program"}, r.stderr
    # Key 6: TV configuration at 14 is outside a 14-entry table and is refused.
    r = fwpack("create", "-o", pkg, "--key", 6, "--tvconfig", images["config"], check=False)
    assert r.returncode == 2 and "outside the table" in r.stderr


@pytest.mark.parametrize("kind", ["updater", "custom"])
def test_layout_without_web_client_has_no_updater_or_archive_position(tmp_path, images, kind):
    # Key 1 has no web-client partition. Counted from its empty slot (position 0) the updater
    # would sit at 3, where the device finds the kernel and writes it to the kernel partition,
    # and the archive at 5, which the device never applies: neither has a position there.
    pkg = tmp_path / "Program.bin"
    why = "layout key 1: the layout has no activex partition to count its position from"
    r = fwpack("create", "-o", pkg, "--key", 1, f"--{kind}", images[kind], check=False)
    assert r.returncode == 2 and f"--{kind}: {why}" in r.stderr
    assert not pkg.exists()
    fwpack("create", "-o", pkg, "--key", 1, "--pub", "B3123", "--board", "N",
           "--kernel", images["kernel"], "--program", images["program"],
           "--image", f"5={images[kind]}")
    kinds = {e["position"]: e["kind"] for e in info(pkg, "--key", 1)["entries"] if e["length"]}
    assert kinds == {3: "kernel", 4: "program", 5: None}
    r = fwpack("extract", "--kind", kind, "--key", 1, "-o", tmp_path / "out", pkg, check=False)
    assert r.returncode == 1 and why in r.stderr and not (tmp_path / "out").exists()
    r = fwpack("check", "--key", 1, "--board", "N", "--pub", "B3122", "--kind", kind, pkg)
    assert f"warning: kind '{kind}' is selected but the layout has no activex partition" \
        in r.stdout


def test_info_extract_and_verify_messages(tmp_path, images):
    pkg = tmp_path / "Program.bin"
    fwpack("create", "-o", pkg, "--pub", "B3123", "--board", "NVR", "--kernel", images["kernel"])
    r = fwpack("extract", "--kind", "uboot", "-o", tmp_path / "u", pkg, check=False)
    assert r.returncode == 1 and "carries no image at position 0" in r.stderr
    r = fwpack("extract", "--pos", 13, "-o", tmp_path / "u", pkg, check=False)
    assert r.returncode == 1
    r = fwpack("info", tmp_path / "missing.bin", check=False)
    assert r.returncode == 3 and "cannot open" in r.stderr
    for verb in ("create", "info", "verify", "extract"):
        r = fwpack(verb, "--help")
        assert r.stdout.startswith(f"Usage: fwpack {verb}")
    assert fwpack("--help").stdout.startswith("Usage: fwpack VERB")
    r = fwpack("bogus", check=False)
    assert r.returncode == 2 and "unknown verb 'bogus'" in r.stderr
    text = fwpack("info", pkg).stdout
    assert "payload CRC" in text and "package OK" in text


def test_large_package_with_fourteen_images(tmp_path):
    # 64 MiB over 14 images: the payload CRC agrees with the reference and the device reader.
    rnd = random.Random(64)
    # --force: images of this size overflow the boot loader's partition, which is not what
    # this test is about
    args = ["create", "-o", tmp_path / "Program.bin", "--pub", "B3123", "--board", "NVR",
            "--force"]
    for pos in range(14):
        img = tmp_path / f"img{pos}"
        img.write_bytes(rnd.randbytes((64 << 20) // 14))
        args += ["--image", f"{pos}={img}"]
    fwpack(*args)
    pkg = tmp_path / "Program.bin"
    data = pkg.read_bytes()
    assert len(data) == 4096 + 14 * ((64 << 20) // 14)
    assert info(pkg)["stored_crc"] == MPEG2(data[4096:])
    rc, out, _ = driver("crc", pkg)
    assert rc == 0 and out["crc"] == ["0"]
    rc, out, _ = driver("table", pkg)
    assert rc == 0 and out["count"] == ["14"]


# key, image options (KIND or KIND@FLASH_OFFSET -> size), the device's reason or None (fits)
FIT_CASES = [
    ("key 0 kernel fills its partition", 0, {"kernel": 0x800000}, None),
    ("key 0 kernel one byte over", 0, {"kernel": 0x800001},
     "image kernel.img of 8388609 bytes does not fit /dev/mtd4 (8388608 bytes)"),
    ("key 0 boot loader over", 0, {"uboot": 0xC0001, "kernel": 100},
     "image uboot.img of 786433 bytes does not fit /dev/mtd1 (786432 bytes)"),
    # the device only empties the configuration partition: its image is never written
    ("key 4 configuration is not written", 4, {"config": 0x80001}, None),
    ("key 4 kernel fills its chip range", 4, {"kernel": 0x280000}, None),
    ("key 4 kernel over its chip range", 4, {"kernel": 0x280001},
     "image kernel.img at 1572864..4194305 lies outside /dev/mtd4 (1572864..4194304)"),
    ("key 4 kernel at the chip's start", 4, {"kernel@0": 100},
     "image kernel.img at 0..100 lies outside /dev/mtd4 (1572864..4194304)"),
    ("key 1 kernel over", 1, {"kernel": 0x800001},
     "image kernel.img of 8388609 bytes does not fit /dev/mtd4 (8388608 bytes)"),
]


@pytest.mark.parametrize("name,key,images,reason", FIT_CASES, ids=[c[0] for c in FIT_CASES])
def test_create_refuses_an_image_its_board_cannot_hold(tmp_path, name, key, images, reason):
    pkg = tmp_path / "Program.bin"
    args = ["create", "-o", pkg, "--key", key, "--pub", "B3123", "--board", "NVR"]
    for what, size in images.items():
        kind, _, offset = what.partition("@")
        img = tmp_path / f"{kind}.img"
        img.write_bytes(b"\x5a" * size)
        args += [f"--{kind}", img] + (["--flash-offset", f"{kind}={offset}"] if offset else [])
    r = fwpack(*args, check=False)
    check = ["check", "--key", key, "--board", "NVR", "--pub", "B3122", pkg]
    if reason is None:
        assert r.returncode == 0 and r.stderr == "", r.stderr
        assert "verdict: install" in fwpack(*check).stdout
        return
    assert r.returncode == 1 and not pkg.exists()
    kind = reason.split()[1].removesuffix(".img")  # the image that does not fit
    assert r.stderr == (f"fwpack: --{kind}: {reason} on layout key {key} "
                        "(--force writes it anyway)\n")
    # forced: written, said loudly, and refused by the device's own check for the same reason
    r = fwpack(*args, "--force")
    assert r.stderr == (f"fwpack: warning: --{kind}: {reason}: written anyway (--force); every "
                        f"device of layout key {key} refuses this package\n")
    r = fwpack(*check, "--kind", kind, check=False)
    assert r.returncode == 1 and reason in r.stdout, r.stdout
    assert "result: -1 plan-refused" in r.stdout


def test_create_without_images_fails_and_leaves_an_existing_package(tmp_path, images):
    pkg = tmp_path / "Program.bin"
    fwpack("create", "-o", pkg, "--pub", "B3123", "--board", "NVR", "--kernel", images["kernel"])
    before = pkg.read_bytes()
    for args in ([], ["--pub", "B3124", "--board", "NVR"]):
        r = subprocess.run([str(FWPACK), "create", *args], cwd=tmp_path, capture_output=True,
                           text=True)
        assert r.returncode == 2 and "no image given" in r.stderr
        assert pkg.read_bytes() == before
    # an existing output is replaced only when told to
    r = fwpack("create", "-o", pkg, "--pub", "B3124", "--board", "NVR", "--kernel",
               images["program"], check=False)
    assert r.returncode == 2 and "exists; give --force" in r.stderr
    assert pkg.read_bytes() == before
    fwpack("create", "-o", pkg, "--force", "--pub", "B3124", "--board", "NVR", "--kernel",
           images["program"])
    assert info(pkg)["pub_version"] == "B3124"
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("Program")) == \
        ["Program.bin"]


@pytest.mark.parametrize("data", [b"\x1b[2J\x07" + bytes(range(256)) * 20, b"", b"x" * 5000,
                                  b"plain text without fields\n" * 200])
def test_info_on_a_file_that_is_no_package(tmp_path, data):
    f = tmp_path / "notes.txt"
    f.write_bytes(data)
    for args in (["info"], ["info", "--json"], ["verify"]):
        r = subprocess.run([str(FWPACK), *args, str(f)], capture_output=True)
        assert r.returncode == 1
        assert r.stdout == b""
        assert r.stderr.startswith(f"fwpack: {f} is not a package: ".encode())
        assert all(c >= 0x20 or c == 0x0A for c in r.stderr)


def test_info_shows_each_image_digest(tmp_path, images):
    pkg = tmp_path / "Program.bin"
    fwpack("create", "-o", pkg, "--pub", "B3123", "--board", "NVR", "--kernel", images["kernel"],
           "--program", images["program"], "--activex", images["activex"])
    want = {kind: hashlib.sha256(images[kind].read_bytes()).hexdigest()
            for kind in ("kernel", "program", "activex")}
    doc = info(pkg)
    assert {e["kind"]: e["sha256"] for e in doc["entries"] if e["length"]} == want
    assert all(e["sha256"] is None for e in doc["entries"] if not e["length"])
    text = fwpack("info", pkg).stdout
    for digest in want.values():
        assert f"       sha256 {digest}\n" in text


def test_json_and_text_are_valid_utf8_and_show_no_control_bytes(tmp_path, images):
    pkg = tmp_path / "Program.bin"
    board = "Gerät-Ü"
    fwpack("create", "-o", pkg, "--pub", "B3123abc", "--board", board, "--kernel",
           images["kernel"])
    data = bytearray(pkg.read_bytes().replace(b"$B3123abc$", b"$B3123\xff\xc3($", 1))
    # the kernel entry's name: valid UTF-8 and a terminal control sequence
    name = "Kern€l".encode() + b"\x1b[2J\x07"
    data[2052 + 3 * 144:2052 + 3 * 144 + len(name)] = name
    pkg.write_bytes(bytes(data))
    r = subprocess.run([str(FWPACK), "info", "--json", str(pkg)], capture_output=True)
    text = r.stdout.decode("utf-8")  # strict: fails on any invalid sequence
    doc = json.loads(text)
    assert doc["boards"] == [board] and "Gerät-Ü" in text
    assert doc["entries"][3]["name"] == "Kern€l\u001b[2J\u0007"
    assert doc["pub_version"] == "B3123\u00ff\u00c3("
    out = subprocess.run([str(FWPACK), "info", str(pkg)], capture_output=True).stdout
    out.decode("utf-8")
    assert b"\x1b" not in out and b"\x07" not in out
    assert b"B3123\\xff\\xc3(" in out and "Kern€l\\x1b[2J\\x07".encode() in out


@pytest.mark.parametrize("args,problem", [
    (["--pub", "garbage", "--board", "NVR"],
     "public version 'garbage' (not a version): no device installs it unless forced"),
    (["--pub", "B3123"], "the compatible-board list names no board"),
    (["--pub", "B3123", "--board", ""], "the compatible-board list names no board"),
])
def test_verify_refuses_what_every_device_refuses(tmp_path, images, args, problem):
    pkg = tmp_path / "Program.bin"
    fwpack("create", "-o", pkg, "--kernel", images["kernel"], *args)
    r = fwpack("verify", pkg, check=False)
    assert r.returncode == 1 and f"{pkg}: {problem}\n" in r.stderr
    assert r.stdout == f"{pkg}: BAD\n"


def test_version_names_the_release():
    r = fwpack("--version")
    assert r.stdout == f"fwpack {os.environ.get('UPDATE_PROGRAM_VERSION', 'v2.01')}\n"


@pytest.mark.skipif(not shutil.which("scdoc") or not shutil.which("man"), reason="scdoc, man")
def test_man_page_examples_are_one_command_per_line():
    src = (REPO / "docs" / "fwpack.1.scd").read_bytes()
    page = subprocess.run(["scdoc"], input=src, capture_output=True, check=True).stdout
    text = subprocess.run(["man", "-l", "-"], input=page, capture_output=True, check=True,
                          env={**os.environ, "MANWIDTH": "200"}).stdout.decode()
    example = text.split("EXAMPLE")[1].split("SEE ALSO")[0]
    lines = [line.strip() for line in example.splitlines() if line.strip()]
    assert len(lines) >= 2 and all(line.count("fwpack ") == 1 for line in lines), lines
