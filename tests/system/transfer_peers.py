"""HTTP(S), FTP and TFTP peers of the package-acquisition tests, and a test certificate
authority for HTTPS.

- nginx_service(): nginx-light in the foreground (Range, HTTPS) over a private prefix.
- http_peer_service(): the standard-library server of http_peer.py (stall, abort, no length,
  error status, redirect), with a JSON log of every request.
- ftp_peer_service(): pyftpdlib with a file that appears only after N attempts.
- make_pki(): a test CA and a server certificate for localhost (SAN DNS:localhost and
  IP:127.0.0.1); the CA certificate becomes the device's system trust store, so the tool
  keeps libcurl's default verification.
"""

from __future__ import annotations

import json
import subprocess
from dataclasses import dataclass
from pathlib import Path

from sandbox import Service

HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"
TRUST_STORE = "/etc/ssl/certs/ca-certificates.crt"


@dataclass
class Pki:
    ca_cert: Path
    cert: Path
    key: Path


def make_pki(directory: Path, name: str, host: str = "localhost") -> Pki:
    """A CA named `name` and a server certificate for `host` it signed (EC P-256, 2 days)."""
    d = Path(directory) / name
    d.mkdir(parents=True, exist_ok=True)

    def ossl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ossl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
         "-subj", f"/CN={name} test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ossl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={host}")
    (d / "ext.cnf").write_text("basicConstraints=CA:FALSE\n"
                               "keyUsage=critical,digitalSignature\n"
                               "extendedKeyUsage=serverAuth\n"
                               f"subjectAltName=DNS:{host},IP:127.0.0.1\n")
    ossl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "ext.cnf")
    return Pki(d / "ca.crt", d / "server.crt", d / "server.key")


def nginx_service(root: Path, prefix: Path, port: int = 8080, tls_port: int | None = None,
                  pki: Pki | None = None, more: str = "") -> Service:
    """nginx serving `root` over HTTP on `port` and, with `pki`, HTTPS on `tls_port`; `more`
    is added to its http block (further servers).

    Its access log (prefix/access.log) holds "<status> <range header> <bytes sent> <uri>".
    """
    prefix = Path(prefix)
    prefix.mkdir(parents=True, exist_ok=True)
    tls = ""
    if pki is not None and tls_port is not None:
        tls = f"""
    server {{
        listen 127.0.0.1:{tls_port} ssl;
        server_name localhost;
        ssl_certificate {pki.cert};
        ssl_certificate_key {pki.key};
        root {root};
    }}"""
    (prefix / "nginx.conf").write_text(f"""
daemon off;
master_process off;
worker_processes 1;
user root;
error_log {prefix}/error.log info;
pid {prefix}/nginx.pid;
events {{ worker_connections 64; }}
http {{
    log_format peer '$status "$http_range" $body_bytes_sent $request_uri';
    access_log {prefix}/access.log peer;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    default_type application/octet-stream;
    sendfile on;
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}{tls}
{more}
}}
""")
    return Service(["nginx", "-p", str(prefix), "-c", str(prefix / "nginx.conf"),
                    "-e", str(prefix / "error.log")], tls_port or port, name="nginx")


def nginx_requests(prefix: Path) -> list[str]:
    p = Path(prefix) / "access.log"
    return p.read_text().splitlines() if p.exists() else []


def http_peer_service(root: Path, log: Path, port: int = 8081) -> Service:
    return Service([PYTHON, str(HERE / "http_peer.py"), "--root", str(root), "--port", str(port),
                    "--log", str(log)], port, name="http_peer")


def http_peer_events(log: Path) -> list[dict]:
    p = Path(log)
    return [json.loads(line) for line in p.read_text().splitlines()] if p.exists() else []


def http_peer_requests(log: Path) -> list[dict]:
    """One entry per request, in arrival order: its latest event (sent = bytes so far)."""
    latest: dict = {}
    for e in http_peer_events(log):
        latest[e["id"]] = e
    return [latest[k] for k in sorted(latest)]


def ftp_peer_service(directory: Path, log: Path, user: str, password: str, port: int = 21,
                     fail_first: int = 0) -> Service:
    return Service([PYTHON, str(HERE / "ftp_peer.py"), "--dir", str(directory), "--port",
                    str(port), "--user", user, "--password", password, "--fail-first",
                    str(fail_first), "--log", str(log)], port, name="ftp_peer")


def ftp_peer_requests(log: Path) -> list[tuple[float, str, str]]:
    p = Path(log)
    out = []
    if p.exists():
        for line in p.read_text().splitlines():
            t, rest = line.split(" ", 1)
            name, answer = rest.rsplit(" ", 1)
            out.append((float(t), name, answer))
    return out
