#!/usr/bin/python3
"""A DNS server on UDP and TCP that answers every question in one way, honest or hostile.

    dns_peer.py --mode MODE --log FILE [--port 53] [--address 127.0.0.1]

Modes:
    answer      an A record with ADDRESS for every name (a poisoned resolver: any name points
                to the attacker's server); AAAA questions get no record
    tc          an empty answer with the truncation bit set, over UDP and TCP alike
    cut         a proper answer cut off in the middle of its record
    oversized   about 4 KiB of A records in one datagram, far past a plain UDP answer
    cname_loop  NAME is a CNAME of loop.example.test, which is a CNAME of NAME
    wrong_id    a proper answer under another transaction id

Every question is appended to FILE as "<proto> <id> <qtype> <name>".
"""
import argparse
import socket
import struct
import threading

A, AAAA, CNAME = 1, 28, 5
LOOP_NAME = "loop.example.test"


def encode_name(name: str) -> bytes:
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def parse_question(msg: bytes):
    """(id, flags, name, qtype, question bytes) of a query, or None."""
    if len(msg) < 12:
        return None
    qid, flags = struct.unpack("!HH", msg[:4])
    pos, labels = 12, []
    while pos < len(msg) and msg[pos] != 0:
        n = msg[pos]
        labels.append(msg[pos + 1:pos + 1 + n].decode(errors="replace"))
        pos += 1 + n
    end = pos + 5
    if end > len(msg):
        return None
    qtype = struct.unpack("!H", msg[pos + 1:pos + 3])[0]
    return qid, flags, ".".join(labels), qtype, msg[12:end]


def rr(name: bytes, rtype: int, rdata: bytes, ttl: int = 60) -> bytes:
    return name + struct.pack("!HHIH", rtype, 1, ttl, len(rdata)) + rdata


def answer(mode: str, address: str, msg: bytes) -> bytes | None:
    q = parse_question(msg)
    if q is None:
        return None
    qid, qflags, name, qtype, question = q
    flags = 0x8180 | (qflags & 0x0100)  # a response, recursion as asked and available
    here = b"\xc0\x0c"  # the question's name
    records: list[bytes] = []
    if mode == "tc":
        flags |= 0x0200
    elif mode == "cname_loop":
        records = [rr(here, CNAME, encode_name(LOOP_NAME)),
                   rr(encode_name(LOOP_NAME), CNAME, here)]
    elif qtype == A:
        count = 250 if mode == "oversized" else 1
        records = [rr(here, A, socket.inet_aton(address))] * count
    if mode == "wrong_id":
        qid ^= 0x5a5a
    out = struct.pack("!HHHHHH", qid, flags, 1, len(records), 0, 0) + question + b"".join(records)
    if mode == "cut" and records:
        out = out[:len(out) - 7]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port", type=int, default=53)
    ap.add_argument("--address", default="127.0.0.1")
    args = ap.parse_args()
    lock = threading.Lock()

    def note(proto, msg):
        q = parse_question(msg)
        with lock, open(args.log, "a") as log:
            log.write(f"{proto} {q[0]} {q[3]} {q[2]}\n" if q else f"{proto} unparsed\n")

    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", args.port))
    tcp.listen(16)

    def serve_tcp():
        while True:
            conn, _ = tcp.accept()
            with conn:
                conn.settimeout(5)
                try:
                    head = conn.recv(2)
                    if len(head) < 2:
                        continue
                    want = struct.unpack("!H", head)[0]
                    msg = b""
                    while len(msg) < want:
                        part = conn.recv(want - len(msg))
                        if not part:
                            break
                        msg += part
                    note("tcp", msg)
                    out = answer(args.mode, args.address, msg)
                    if out is not None:
                        conn.sendall(struct.pack("!H", len(out)) + out)
                except OSError:
                    pass

    threading.Thread(target=serve_tcp, daemon=True).start()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", args.port))
    while True:
        msg, peer = udp.recvfrom(4096)
        note("udp", msg)
        out = answer(args.mode, args.address, msg)
        if out is not None:
            udp.sendto(out, peer)


if __name__ == "__main__":
    main()
