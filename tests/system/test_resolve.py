"""Host names of the cloud transport resolved on the device as it is: a static tool, busybox,
no C library name-service modules anywhere in the root, the device's own "/etc/resolv.conf"
and "/etc/hosts", and a DNS server (dnsmasq) on loopback that knows one made-up name."""

import os

import pytest

import pkgbuild
from pkgbuild import KERNEL, PROGRAM
from sandbox import Service
from transfer_peers import TRUST_STORE, make_pki, nginx_service

PKG = "/tmp/Program.bin"
PACKAGE = pkgbuild.build({KERNEL: b"K" * 6000, PROGRAM: b"P" * 9000})


def dns_service(prefix):
    """dnsmasq answering fw.example.test with 127.0.0.1 and nothing else of example.test."""
    return Service(["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                    "--no-hosts", "--user=root", "--pid-file", "--port=53",
                    "--listen-address=127.0.0.1", "--bind-interfaces",
                    "--address=/fw.example.test/127.0.0.1", "--local=/example.test/",
                    f"--log-facility={prefix}/dns.log", "--log-queries"],
                   53, proto="udp", name="dnsmasq")


@pytest.fixture
def device(sandbox, tmp_path):
    pki = make_pki(tmp_path, "device", host="fw.example.test")
    www = tmp_path / "www"
    www.mkdir()
    (www / "Program.bin").write_bytes(PACKAGE)
    sandbox.put("/proc/board_type", "N9000\n")
    sandbox.put("/proc/uboot_rev", "2010.06\n")
    sandbox.put("/.version", "PUB:BNV21P01\nINN:INNER_OLD\nBUILD:2024-01-02 03:04:05\n")
    sandbox.put("/etc/resolv.conf", "nameserver 127.0.0.1\n")
    sandbox.put("/etc/hosts", "127.0.0.1\tlocalhost\n127.0.0.1\tpkg.hosts.test\n")
    sandbox.put(TRUST_STORE, pki.ca_cert.read_bytes())
    # the C library's name-service configuration goes with its modules ("hosts: files" there
    # would also keep the resolver off DNS)
    sandbox.remove("/etc/nsswitch.conf")
    nss = [n for _, _, files in os.walk(sandbox.root) for n in files if n.startswith("libnss")]
    assert nss == []
    sandbox.services = [dns_service(tmp_path),
                        nginx_service(www, tmp_path / "nginx", port=80, tls_port=443, pki=pki)]
    return sandbox


CASES = [
    # URL, exit status, messages
    ("http://fw.example.test/Program.bin", 0, []),
    ("https://fw.example.test/Program.bin", 0, []),
    ("http://pkg.hosts.test/Program.bin", 0, []),
    ("http://nothere.example.test/Program.bin", 4,
     ["Fail to call curl_easy_perform, err:6", "Download failed err is[4]\n"]),
]


@pytest.mark.parametrize("url,rc,messages", CASES, ids=["dns", "dns-https", "hosts", "unknown"])
def test_cloud_package_by_host_name(device, url, rc, messages):
    res = device.run(["update", "-nimbus", url, "all", "-check"], services=device.services,
                     timeout=60)
    assert res.rc == rc, res.stdout
    for m in messages:
        assert m in res.log, res.log
    if rc == 0:
        assert res.file(PKG) == PACKAGE
        assert "Fail to call curl_easy_perform" not in res.log
    else:
        assert not res.exists(PKG)
