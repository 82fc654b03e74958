#!/usr/bin/python3
"""A small HTTP/1.1 file server for the download tests, with controls nginx lacks.

    http_peer.py --root DIR --port PORT --log FILE

Serves files under DIR with Content-Length and byte ranges (206, 416). Every request is
appended to FILE as JSON lines (request number, event "start", "stall" or "end"; path, query, range header,
status, bytes sent so far), so a test can see the offset of a continued request. Query words of the request steer the answer:

    stall_after=N&stall_secs=S   send N bytes, then hold the connection S seconds (only for a
                                 request without a range, so the continued one goes through)
    abort_after=N                send N bytes and close the connection
    body_ends=N                  every answer's body stops at byte N of the file and the
                                 connection closes, whatever its length announced (a file
                                 that is shorter than the server says)
    no_length=1                  no Content-Length; the body ends when the connection closes
    status=CODE                  answer with CODE (the file is the body, as an error page)
    redirect=PATH                answer 302 to PATH
    ignore_range=1               answer a range request with the whole file (200)
    range_status=CODE            answer a range request with CODE, an empty body and no
                                 Content-Range
    range_length=N               answer a range request with its first N bytes only (206,
                                 Content-Range and Content-Length saying so)
    range_total=N                answer a range request with N as the total of its
                                 Content-Range (a package of another size)
    length=N                     announce Content-Length N, whatever the body holds
    redirect_self=1              answer 302 to the same path and query (a loop)
    cut_first=N                  the server's first answer sends N bytes and closes
    unavailable=N&retry_after=S  the server's first N requests are answered 503 (with
                                 Retry-After: S when given)
    then=NAME                    every request after the server's first one gets file NAME
                                 (a request for a signature, NAME.minisig)
    ignore_if_range=1            answer a range request with the range even when its
                                 If-Range names another tag (a server that mixes packages)

The words can also come as a path segment, "/q/WORDS/FILE" (WORDS as in a query), so that a
name the client derives by appending to the URL (FILE.minisig) carries them too.
    slow_secs=S&slow_rate=B      a range request is fed B bytes a second for its first S
                                 seconds, then at full speed

Every file has an ETag (its size and modification time) and a Last-Modified; a range request
whose If-Range names another tag is answered with the whole file, as a server must.
"""
import argparse
import json
import os
import re
import socketserver
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep stderr quiet; the JSON log says it all
        pass

    def record(self, event, status, sent):
        if not hasattr(self, "request_id"):
            with LOCK:
                self.server.requests += 1
                self.request_id = self.server.requests
        entry = {
            "id": self.request_id,
            "event": event,
            "path": self.url.path,
            "query": self.url.query,
            "range": self.headers.get("Range"),
            "if_range": self.headers.get("If-Range"),
            "agent": self.headers.get("User-Agent"),
            "status": status,
            "sent": sent,
        }
        with LOCK, open(self.server.log_path, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def do_GET(self):
        if hasattr(self, "request_id"):
            del self.request_id  # a new request on a kept-alive connection
        self.url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(self.url.query))
        m = re.fullmatch(r"/q/([^/]*)(/.*)", self.url.path)
        if m:
            query.update(urllib.parse.parse_qsl(m[1]))
            self.url = self.url._replace(path=m[2])
        if query.get("redirect_self"):
            self.send_response(302)
            self.send_header("Location", self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.record("end", 302, 0)
            return
        if "redirect" in query:
            self.send_response(302)
            self.send_header("Location", query["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.record("end", 302, 0)
            return
        with LOCK:
            self.server.answered += 1
            nth = self.server.answered
        if nth <= int(query.get("unavailable", 0)):
            self.send_response(503)
            if "retry_after" in query:
                self.send_header("Retry-After", query["retry_after"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.record("end", 503, 0)
            return
        rel = urllib.parse.unquote(self.url.path).lstrip("/")
        if nth > 1 and "then" in query:
            rel = query["then"] + (".minisig" if rel.endswith(".minisig") else "")
        path = os.path.normpath(os.path.join(self.server.root, rel))
        if not path.startswith(self.server.root) or not os.path.isfile(path):
            body = b"not found\n"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.record("end", 404, len(body))
            return
        size = os.path.getsize(path)
        start, end = 0, size - 1
        status = int(query.get("status", 200))
        rng = self.headers.get("Range")
        st = os.stat(path)
        etag = '"%x-%x"' % (st.st_size, st.st_mtime_ns)
        if query.get("ignore_range"):
            rng = None
        if rng and self.headers.get("If-Range") not in (None, etag) and \
                not query.get("ignore_if_range"):
            rng = None
        if rng and "range_status" in query:
            code = int(query["range_status"])
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.record("end", code, 0)
            return
        if rng and status == 200:
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng.strip())
            if not m or int(m.group(1)) >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                self.record("end", 416, 0)
                return
            start = int(m.group(1))
            if m.group(2):
                end = min(int(m.group(2)), size - 1)
            if "range_length" in query:
                end = min(end, start + int(query["range_length"]) - 1)
            status = 206
        length = end - start + 1
        self.send_response(status)
        if status == 206:
            total = int(query.get("range_total", size))
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, total))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", self.date_time_string(int(st.st_mtime)))
        self.send_header("Content-Type", "application/octet-stream")
        if query.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", query.get("length", str(length)))
        self.end_headers()
        self.record("start", status, 0)

        stall_after = int(query["stall_after"]) if "stall_after" in query and not rng else None
        stall_secs = float(query.get("stall_secs", 0))
        abort_after = int(query["abort_after"]) if "abort_after" in query else None
        if nth == 1 and "cut_first" in query:
            abort_after = int(query["cut_first"])
        if "body_ends" in query:
            abort_after = max(0, int(query["body_ends"]) - start)
        sent = 0
        began = time.monotonic()
        try:
            with open(path, "rb") as f:
                f.seek(start)
                if abort_after == 0:
                    self.close_connection = True
                while sent < length and abort_after != 0:
                    if stall_after is not None and sent == stall_after:
                        self.wfile.flush()
                        self.record("stall", status, sent)
                        time.sleep(stall_secs)
                        stall_after = None
                    chunk = min(65536, length - sent)
                    for limit in (stall_after, abort_after):
                        if limit is not None and sent < limit:
                            chunk = min(chunk, limit - sent)
                    if rng and "slow_rate" in query and \
                            time.monotonic() - began < float(query.get("slow_secs", 0)):
                        chunk = min(chunk, int(query["slow_rate"]) // 10)
                        time.sleep(0.1)
                    data = f.read(chunk)
                    if not data:
                        break
                    self.wfile.write(data)
                    sent += len(data)
                    if abort_after is not None and sent >= abort_after:
                        self.wfile.flush()
                        self.close_connection = True
                        break
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        self.record("end", status, sent)


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--bind", default="127.0.0.1")
    args = ap.parse_args()
    server = Server((args.bind, args.port), Handler)
    server.root = os.path.realpath(args.root)
    server.log_path = args.log
    server.requests = 0
    server.answered = 0
    server.serve_forever()


if __name__ == "__main__":
    main()
