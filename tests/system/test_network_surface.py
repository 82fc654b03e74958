"""The tool against an attacker on the network, in the device sandbox: https that redirects to
http, certificates and TLS versions a device must not accept, servers that lie about lengths
and ranges or redirect for ever, hostile DNS answers, a poisoned name in front of the signed
build, and oversized signatures over TFTP and FTP."""

import datetime
import re
import time
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

import pkgbuild
from sandbox import Service, ftp_service, tftp_service
from test_install import IMAGES, device, direct_device
from test_large_package import QEMU_ARM, armhf_update  # noqa: F401 (fixture)
from test_signature import KEYS, SIGNED_BIN, minisign_sign, other_key  # noqa: F401 (fixture)
from transfer_peers import (PYTHON, TRUST_STORE, http_peer_requests, http_peer_service,
                            make_pki, nginx_requests, nginx_service)

HERE = Path(__file__).resolve().parent
PKG, RESULT = "/tmp/Program.bin", "/tmp/update_result.log"


def installable():
    return pkgbuild.build({**IMAGES, pkgbuild.KERNEL: bytes(range(256)) * 250})


def nothing_installed(res):
    assert res.calls("nandwrite") == [] and res.calls("tmp_busybox") == []
    assert not res.exists(PKG)


# ------------------------------------------------------------------------------------------
# https, certificates and TLS versions
# ------------------------------------------------------------------------------------------

def leaf_cert(directory: Path, name: str, ca_dir: Path | None, host="localhost",
              not_before=-1, not_after=2):
    """A server certificate for `host`, valid from `not_before` to `not_after` days from now,
    signed by the CA in `ca_dir` (None: by its own key). Returns (cert, key) paths."""
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)])
    if ca_dir is None:
        issuer, signer = subject, key
    else:
        ca = x509.load_pem_x509_certificate((ca_dir / "ca.crt").read_bytes())
        issuer = ca.subject
        signer = serialization.load_pem_private_key((ca_dir / "ca.key").read_bytes(), None)
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now + datetime.timedelta(days=not_before))
            .not_valid_after(now + datetime.timedelta(days=not_after))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(host)]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(signer, hashes.SHA256()))
    c, k = directory / f"{name}.crt", directory / f"{name}.key"
    c.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    k.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                    serialization.PrivateFormat.TraditionalOpenSSL,
                                    serialization.NoEncryption()))
    return c, k


def tls_server(port, cert, key, root, extra=""):
    return f"""
    server {{
        listen 127.0.0.1:{port} ssl;
        server_name localhost;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        root {root};
        {extra}
    }}"""


# name, port, what the server presents; every one of them must end the download (curl code)
REFUSED_TLS = [
    ("expired", 9441, 60), ("not yet valid", 9442, 60), ("wrong host", 9443, 60),
    ("self-signed", 9444, 60), ("TLS 1.0", 9445, 35), ("TLS 1.1", 9446, 35),
]


class Web:
    """nginx over one document root: HTTP 8080, HTTPS 8443 with a certificate of the device's
    trusted CA (also the one that redirects), HTTPS 9441-9446 with the refused ones; and the
    Python peer on 8081."""

    def __init__(self, box, tmp_path):
        self.root = tmp_path / "www"
        self.root.mkdir()
        self.prefix = tmp_path / "nginx"
        self.peer_log = tmp_path / "peer.log"
        pki = make_pki(tmp_path, "trusted")
        ca_dir = pki.ca_cert.parent
        box.put(TRUST_STORE, pki.ca_cert.read_bytes())
        certs = tmp_path / "certs"
        certs.mkdir()
        weak = 'ssl_ciphers "DEFAULT:@SECLEVEL=0";'
        servers = [
            tls_server(9441, *leaf_cert(certs, "expired", ca_dir, not_before=-10, not_after=-1),
                       self.root),
            tls_server(9442, *leaf_cert(certs, "early", ca_dir, not_before=1, not_after=10),
                       self.root),
            tls_server(9443, *leaf_cert(certs, "other", ca_dir, host="other.example.test"),
                       self.root),
            tls_server(9444, *leaf_cert(certs, "self", None), self.root),
            tls_server(9445, pki.cert, pki.key, self.root, f"ssl_protocols TLSv1; {weak}"),
            tls_server(9446, pki.cert, pki.key, self.root, f"ssl_protocols TLSv1.1; {weak}"),
            # an https location that sends the client to plain http
            tls_server(9447, pki.cert, pki.key, self.root,
                       "location /moved/ { return 301 http://127.0.0.1:8080/Program.bin; }"),
        ]
        self.services = [nginx_service(self.root, self.prefix, 8080, 8443, pki,
                                       more="".join(servers)),
                         http_peer_service(self.root, self.peer_log, 8081)]

    def publish(self, data, name="Program.bin"):
        (self.root / name).write_bytes(data)
        (self.root / name).chmod(0o644)
        return data

    def nginx(self):
        return nginx_requests(self.prefix)

    def handshakes_failed(self):
        log = (self.prefix / "error.log").read_text()
        return len(re.findall(r"SSL_do_handshake\(\) failed", log))


@pytest.fixture
def web(sandbox, tmp_path):
    return Web(sandbox, tmp_path)


def cloud(box, web, url, *words, timeout=90):
    return box.run(["update", "-nimbus", url, *(words or ("all", "-loop", "-f", "-w"))],
                   services=web.services, daemons=True, timeout=timeout)


def test_https_redirect_to_http_is_refused(sandbox, web):
    direct_device(sandbox)
    web.publish(installable())
    res = cloud(sandbox, web, "https://localhost:9447/moved/Program.bin")
    assert res.rc == 4, res.stdout
    assert "Http redirect of an https request to another protocol refused\n" in res.log
    assert res.file(RESULT).split()[1:] == [b"insecure-redirect"]
    # the redirect was answered, and nothing was fetched over plain http
    assert [r.split()[0] for r in web.nginx()] == ["301"]
    nothing_installed(res)


@pytest.mark.parametrize("arch", ["x86_64", "armhf"])
@pytest.mark.parametrize("name,port,code", REFUSED_TLS, ids=[r[0] for r in REFUSED_TLS])
def test_untrusted_tls_ends_the_download(request, sandbox, web, name, port, code, arch):
    # the armhf build is the device's own TLS library (mbed TLS), run under qemu-user as the
    # RAM copy, so that it does not re-execute itself
    tool = ["update"]
    if arch == "armhf":
        sandbox.put("/usr/bin/qemu-arm-static", Path(QEMU_ARM).read_bytes(), 0o755)
        sandbox.put("/tmp/memupdate", request.getfixturevalue("armhf_update").read_bytes(),
                    0o755)
        tool = ["qemu-arm-static", "/tmp/memupdate"]
    direct_device(sandbox)
    web.publish(installable())
    res = sandbox.run([*tool, "-nimbus", f"https://localhost:{port}/Program.bin", "all", "-loop",
                       "-f", "-w"], services=web.services, daemons=True, timeout=90)
    assert res.rc == 4, res.stdout
    assert f"Fail to call curl_easy_perform, err:{code}" in res.log
    # no request came through; an old version ends the handshake itself (a certificate may be
    # refused inside it or, by mbed TLS and for a wrong name, right after it)
    assert web.nginx() == []
    if code == 35:
        assert web.handshakes_failed() >= 1
    nothing_installed(res)


def test_trusted_https_still_installs(sandbox, web):
    # the fixture's own control: the same device and package over its good certificate
    direct_device(sandbox)
    web.publish(installable())
    res = cloud(sandbox, web, "https://localhost:8443/Program.bin")
    assert res.rc == 0, res.stdout
    assert len(res.calls("nandwrite")) == 3


# ------------------------------------------------------------------------------------------
# Servers that lie
# ------------------------------------------------------------------------------------------

# Continued requests in a row without a new byte after which a download ends (the build's
# UPDATE_HTTP_MAX_IDLE_RETRIES).
IDLE_REQUESTS = 10

LIES = [
    # name, query of the Python peer, curl or HTTP evidence in the log, reason token
    ("length shorter than the body", "length=20000", "update check crc failed.", "crc"),
    ("length longer than the body", "body_ends=30000",
     "Fail to call curl_easy_perform, err:18", "fetch-failed"),
    ("redirect loop", "redirect_self=1", "Fail to call curl_easy_perform, err:47",
     "fetch-failed"),
]


@pytest.mark.parametrize("name,query,evidence,token", LIES, ids=[x[0] for x in LIES])
def test_lying_server_is_refused(sandbox, web, name, query, evidence, token):
    direct_device(sandbox)
    size = len(web.publish(installable()))
    assert size > 30000
    # the bounded continuations pause up to 55 s in all
    res = cloud(sandbox, web, f"http://127.0.0.1:8081/Program.bin?{query}", timeout=150)
    assert res.rc != 0, res.stdout
    assert evidence in res.log
    assert res.file(RESULT).split()[1:] == [token.encode()]
    nothing_installed(res)
    requests = http_peer_requests(web.peer_log)
    if name == "redirect loop":
        assert len(requests) == 4  # the request and three redirects, then it ended
    elif name == "length longer than the body":
        # each cut is continued from where the file ends; the continuations bring nothing, and
        # after the bound of them in a row without a new byte the download ends
        assert [(r["range"], r["sent"]) for r in requests] == \
            [(None, 30000)] + [("bytes=30000-", 0)] * IDLE_REQUESTS
    else:
        assert len(requests) == 1


@pytest.mark.slow
@pytest.mark.parametrize("query,message", [
    # the continuation claims another package size than the first answer announced
    ("range_total=99999",
     "Http answer 206 to the request from byte 30000 refused, expected 206 from there\n"),
], ids=["another total"])
def test_continuation_of_another_package_is_refused(sandbox, web, query, message):
    direct_device(sandbox)
    web.publish(installable())
    res = cloud(sandbox, web, f"http://127.0.0.1:8081/Program.bin?stall_after=30000"
                              f"&stall_secs=60&{query}", timeout=150)
    assert res.rc != 0, res.stdout
    assert message in res.log
    assert [(r["range"], r["status"]) for r in http_peer_requests(web.peer_log)] == \
        [(None, 200), ("bytes=30000-", 206)]
    nothing_installed(res)


# ------------------------------------------------------------------------------------------
# Hostile DNS
# ------------------------------------------------------------------------------------------

def dns_peer(log, mode):
    return Service([PYTHON, str(HERE / "dns_peer.py"), "--mode", mode, "--log", str(log)], 53,
                   proto="udp", name="dns_peer")


def resolving_device(box):
    box.put("/etc/resolv.conf", "nameserver 127.0.0.1\n")
    box.put("/etc/hosts", "127.0.0.1\tlocalhost\n")
    box.remove("/etc/nsswitch.conf")  # c-ares would stay off DNS with "hosts: files"


@pytest.mark.parametrize("mode", ["tc", "cut", "oversized", "cname_loop", "wrong_id"])
def test_hostile_dns_neither_crashes_nor_hangs(sandbox, web, tmp_path, mode):
    direct_device(sandbox)
    resolving_device(sandbox)
    web.publish(installable())
    log = tmp_path / "dns.log"
    start = time.monotonic()
    res = sandbox.run(["update", "-nimbus", "http://fw.example.test:8080/Program.bin", "all",
                       "-check"], services=[*web.services, dns_peer(log, mode)], timeout=150)
    # the resolver asked, and the run ended on its own with the documented fetch result
    assert log.exists() and "fw.example.test" in log.read_text()
    assert time.monotonic() - start < 140
    if res.rc == 0:
        # an answer that still parses may be used; it pointed at the real server
        assert mode == "oversized" and res.file(PKG) is not None
    else:
        assert res.rc == 4, res.stdout
        assert "Fail to call curl_easy_perform, err:6" in res.log
        assert res.file(RESULT).split()[1:] == [b"unknown-host"]
        # a first lookup that fails, or times out, is not tried again
        assert res.log.count("Http breakpoint transmission fails.") == 1, res.log


@pytest.mark.skipif(not SIGNED_BIN.exists(), reason="signed build missing")
@pytest.mark.parametrize("signed_by", [None, "other"], ids=["unsigned", "other key"])
def test_signed_build_refuses_the_package_a_poisoned_name_leads_to(sandbox, web, tmp_path,
                                                                   other_key, signed_by):
    sandbox.put("/bin/update", SIGNED_BIN.read_bytes(), 0o755)
    device(sandbox)
    resolving_device(sandbox)
    p = tmp_path / "rogue" / "Program.bin"
    p.parent.mkdir()
    p.write_bytes(installable())
    web.publish(p.read_bytes())
    if signed_by:
        minisign_sign(p, other_key)
        web.publish((p.parent / "Program.bin.minisig").read_bytes(), "Program.bin.minisig")
    log = tmp_path / "dns.log"
    res = sandbox.run(["update", "-nimbus", "http://fw.example.test:8080/Program.bin", "all"],
                      services=[*web.services, dns_peer(log, "answer")], daemons=True,
                      timeout=90)
    assert "fw.example.test" in log.read_text()
    # the attacker's server was reached and answered: the name was poisoned
    assert any(r.startswith("200 ") for r in web.nginx())
    assert res.rc == 250, res.stdout
    assert res.file(RESULT).split()[1:] == [b"signature"]
    assert [n for n, _ in res.all_calls()] == ["pidof"]
    assert not res.exists(PKG)


# ------------------------------------------------------------------------------------------
# Oversized signatures over TFTP and FTP
# ------------------------------------------------------------------------------------------

def lo_bytes(stdout):
    m = re.search(r"^\s*lo:\s*(\d+)", stdout, re.M)
    return int(m[1])


@pytest.mark.skipif(not SIGNED_BIN.exists(), reason="signed build missing")
@pytest.mark.parametrize("name,words", [("Program.bin", ["all"]), ("uImage", ["uImage", "-d"])],
                         ids=["package", "single image"])
@pytest.mark.parametrize("trans", ["-tftp", "-ftp"])
def test_oversized_signature_is_not_fetched_whole(sandbox, tmp_path, trans, name, words):
    sandbox.put("/bin/update", SIGNED_BIN.read_bytes(), 0o755)
    device(sandbox)
    srv = tmp_path / "srv"
    srv.mkdir()
    p = srv / name
    p.write_bytes(installable())
    minisign_sign(p, KEYS / "release.key")
    sig = srv / f"{name}.minisig"
    # a good signature followed by 100 MB: far past any signature, read from a sparse file
    with open(sig, "r+b") as f:
        f.truncate(100 * 1000 * 1000)
    for f in srv.iterdir():
        f.chmod(0o644)
    service = tftp_service(srv) if trans == "-tftp" else ftp_service(srv, port=21)
    res = sandbox.run(["/bin/sh", "-c", f"update {trans} 127.0.0.1 {' '.join(words)}; echo rc=$?; "
                       "cat /realproc/net/dev"], services=[service], daemons=True, timeout=120)
    assert "rc=250\n" in res.stdout, res.stdout
    assert res.file(RESULT).split()[1:] == [b"signature"]
    assert [n for n, _ in res.all_calls()] == ["pidof"]
    # everything that crossed loopback, both ways, the package and the attempts included
    assert lo_bytes(res.stdout) < 2 * 1000 * 1000, res.stdout
