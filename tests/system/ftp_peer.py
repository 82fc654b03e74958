#!/usr/bin/python3
"""pyftpdlib serving one directory for one user, with a file that "appears" late.

    ftp_peer.py --dir DIR --port PORT --user USER --password PASSWORD [--fail-first N] --log FILE

The first N downloads (RETR) are answered "550" as if the file were not there yet; later
ones are served. Every RETR is appended to FILE as "<monotonic seconds> <name> <answer>".
The user name and password may hold any characters (the tests use shell syntax in them).
"""
import argparse
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--fail-first", type=int, default=0)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()

    state = {"retr": 0}

    class Handler(FTPHandler):
        def ftp_RETR(self, file):
            state["retr"] += 1
            late = state["retr"] <= args.fail_first
            with open(args.log, "a") as log:
                log.write("%.3f %s %s\n" % (time.monotonic(), file, "550" if late else "ok"))
            if late:
                self.respond("550 No such file or directory.")
                return
            return super().ftp_RETR(file)

    auth = DummyAuthorizer()
    auth.add_user(args.user, args.password, args.dir, perm="elr")
    Handler.authorizer = auth
    FTPServer(("127.0.0.1", args.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
