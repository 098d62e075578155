#!/usr/bin/env python3
"""devsimctl: sends commands to the device stand-in (devsim), whose control
end $GW_ROOT/devsim.ctl is a stream socket (not a FIFO: echo cannot write
to it).

usage: devsimctl [--root DIR] COMMAND...       one control line, e.g. key 0 4 1000
       devsimctl [--root DIR] [--line N] keys DIGITS
                                               the digits (0-9 * #) as keys
                                               detected on the line's DSP

Each answer of devsim ("ok 1", "error ...") is printed; the exit status is 1
when one is not "ok".
"""
import argparse
import os
import socket
import sys
import time

KEY_CODES = {"*": 10, "#": 11}


def key_code(c):
    """The DSP's code of a key (0-9 * #)."""
    return KEY_CODES[c] if c in KEY_CODES else int(c)


def command(path, text):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(path)
    s.sendall((text + "\n").encode())
    answer = b""
    while not answer.endswith(b"\n"):
        chunk = s.recv(256)
        if not chunk:
            break
        answer += chunk
    s.close()
    return answer.decode().strip()


def main():
    p = argparse.ArgumentParser(description="commands to devsim's control socket")
    p.add_argument("--root", default=os.environ.get("GW_ROOT", ""))
    p.add_argument("--line", type=int, default=0)
    p.add_argument("words", nargs="+")
    args = p.parse_args()
    path = args.root + "/devsim.ctl"
    lines = [" ".join(args.words)]
    if args.words[0] == "keys":
        digits = "".join(args.words[1:])
        if not digits or any(c not in "0123456789*#" for c in digits):
            p.error("keys takes digits, * and #")
        # Key records carry a DSP time stamp; keys far enough apart.
        ts = int(time.monotonic() * 1000) % 1000000000
        lines = []
        for i, c in enumerate(digits):
            lines.append("key %d %d %d" % (args.line, key_code(c), ts + 300 * i))
    ok = True
    for text in lines:
        answer = command(path, text)
        print(answer)
        ok = ok and answer.startswith("ok")
        if len(lines) > 1:
            time.sleep(0.05)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
