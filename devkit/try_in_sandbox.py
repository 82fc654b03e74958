"""Runs one command line in a fresh device sandbox and shows everything it left behind.

    devkit/sandbox [--device] [--put DEVPATH=HOSTFILE]... [--daemons] [--keep] -- CMD ARG...

--device gives it the identity of a small NAND board (version file, board type, boot-loader
revision, kernel command line, MTD list, reset entry); --keep leaves the sandbox directory.
"""

import argparse
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "system"))

from sandbox import Sandbox  # noqa: E402

import demo  # noqa: E402  (the demo's device identity)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--device", action="store_true")
    ap.add_argument("--put", action="append", default=[], metavar="DEVPATH=HOSTFILE")
    ap.add_argument("--daemons", action="store_true")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("cmd", nargs="+")
    args = ap.parse_args()
    if args.keep:
        os.environ["SANDBOX_KEEP"] = "1"
    box = Sandbox()
    try:
        if args.device:
            demo.device(box)
        for item in args.put:
            dev, _, host = item.partition("=")
            box.put(dev, Path(host).read_bytes(), Path(host).stat().st_mode & 0o777)
        res = box.run(args.cmd, timeout=args.timeout, daemons=args.daemons, allow_timeout=True)
        print(f"--- stdout\n{res.stdout}")
        print(f"--- stderr\n{res.stderr}")
        print(f"--- exit status {res.rc}{' (timed out)' if res.timed_out else ''}, "
              f"{res.duration:.2f} s, SIGTERMs to PID 1 at {res.sigterms}")
        for name, argv in res.all_calls():
            print(f"--- call {name}: {argv}")
        if res.log is not None:
            print(f"--- /var/log/update.log\n{res.log}")
        if args.keep:
            print(f"--- sandbox kept at {box.dir} (this run: {res.dir})")
    finally:
        box.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
