#!/usr/bin/env python3
"""fakesip: stands in for sipagent on ata's UI sockets until sipagent can
run there. For each line it binds $GW_ROOT/tmp/.ippui_cli%d, logs the line
in ("SVRD") and plays the SIP side of a call:

  GSM to SIP: on "hd" from an idle line it sends "dl", takes "RPID" and the
  dialled number, and "answers" (sends "CONNECTED") after --answer-ms.
  SIP to GSM: "rg" or "fw NUMBER" typed below ring the line; the "hd" that
  ata sends then is answered with "CONNECTED".

Commands, one a line, on standard input or the control FIFO (--fifo PATH);
an optional last word "@N" picks line N (default 0):

  rg                 a SIP call for the line ("rg1")
  fw NUMBER          a SIP call to be forwarded to NUMBER ("fwNUMBER")
  bz | idle          the SIP side hangs up (busy / ended)
  dtmf KEY           a key from the SIP caller ("DTMF KEY")
  say TEXT           any UI line
  quit

Every word in either direction is logged with a time stamp (standard
error, or --log FILE), local wall-clock time with milliseconds as in the
logs of ata and the other stand-ins.
"""
import argparse
import os
import select
import signal
import socket
import sys
import time

DIAL_CHARS = set("0123456789*#+")


def log_stamp():
    """The stamp of every log line of a run: YYYY-MM-DD HH:MM:SS.mmm."""
    now = time.time()
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)) + ".%03d" % (int(now * 1000) % 1000)


class Line:
    def __init__(self, fs, index):
        self.fs = fs
        self.index = index
        self.state = "idle"
        self.answer_at = None
        self.logged_in = False
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        path = fs.root + "/tmp/.ippui_cli%d" % index
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        self.sock.bind(path)
        os.chmod(path, 0o600)
        self.peer = fs.root + "/tmp/.ippui%d" % index

    def send(self, text):
        try:
            self.sock.sendto((text + "\n").encode(), self.peer)
            self.fs.log("line %d > %s" % (self.index, text))
            return True
        except OSError as e:
            self.fs.log("line %d > %s failed: %s" % (self.index, text, e.strerror))
            return False

    def login(self):
        self.logged_in = self.send("SVRD")

    def take(self, word):
        # Keys typed by a caller are not written out, only counted.
        if len(word) == 1 and self.state == "connected":
            self.fs.log("line %d < key" % self.index)
        else:
            self.fs.log("line %d < %s" % (self.index, word))
        if not self.logged_in and self.fs.login:
            # ata came up after us: its first "hu" says it listens now.
            self.login()
        if word == "hu":
            self.state = "idle"
            self.answer_at = None
        elif word == "hd":
            if self.state == "idle":
                self.state = "dialing"
                self.send("dl")
            elif self.state == "ringing":
                self.state = "connected"
                self.send("CONNECTED")
        elif word.startswith("RPID "):
            pass
        elif self.state == "dialing" and word and set(word) <= DIAL_CHARS:
            self.fs.log("line %d call to %s" % (self.index, word))
            self.state = "calling"
            if self.fs.answer_ms >= 0:
                self.answer_at = time.monotonic() + self.fs.answer_ms / 1000.0

    def take_sms(self, data):
        """An SMS relayed to the SIP side: one datagram "MSG TO", the sender
        and the text. The text is not written out, only counted."""
        parts = data.rstrip("\n").split("\n", 2)
        to = parts[0][4:] if len(parts[0]) > 4 else "?"
        sender = parts[1] if len(parts) > 1 else "?"
        text = parts[2] if len(parts) > 2 else ""
        self.fs.log("line %d < MSG to %s from %s, %d bytes" % (self.index, to, sender, len(text.encode())))

    def tick(self, now):
        if self.answer_at is not None and now >= self.answer_at:
            self.answer_at = None
            if self.state == "calling":
                self.state = "connected"
                self.send("CONNECTED")

    def command(self, word, rest):
        if word == "rg":
            self.state = "ringing"
            self.send("rg1")
        elif word == "fw":
            self.state = "ringing"
            self.send("fw" + rest)
        elif word in ("bz", "idle"):
            self.state = "ended" if word == "bz" else "idle"
            self.answer_at = None
            self.send(word)
        elif word == "dtmf":
            self.send("DTMF " + rest[:1])
        elif word == "say":
            self.send(rest)
        else:
            self.fs.log("unknown command %s" % word)


class FakeSip:
    def __init__(self, args):
        self.root = args.root
        self.answer_ms = args.answer_ms
        self.login = not args.no_login
        self.out = open(args.log, "a") if args.log else sys.stderr
        self.lines = [Line(self, i) for i in range(args.lines)]
        self.stop = False

    def log(self, text):
        self.out.write("%s %s\n" % (log_stamp(), text))
        self.out.flush()

    def control(self, text):
        parts = text.split()
        if not parts:
            return
        line = 0
        if len(parts) > 1 and parts[-1].startswith("@") and parts[-1][1:].isdigit():
            line = int(parts.pop()[1:])
        if parts[0] in ("quit", "exit"):
            self.stop = True
            return
        if line >= len(self.lines):
            self.log("no line %d" % line)
            return
        self.lines[line].command(parts[0], " ".join(parts[1:]))


def main():
    p = argparse.ArgumentParser(description="sipagent's UI end for ata, without SIP")
    p.add_argument("--root", default=os.environ.get("GW_ROOT", ""))
    p.add_argument("--lines", type=int, default=1)
    p.add_argument("--fifo")
    p.add_argument("--log")
    p.add_argument("--answer-ms", type=int, default=1000,
                   help="delay before a dialled SIP number answers; negative: never")
    p.add_argument("--no-login", action="store_true")
    args = p.parse_args()
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    fs = FakeSip(args)
    inputs = {}
    if args.fifo:
        if not os.path.exists(args.fifo):
            os.mkfifo(args.fifo, 0o600)
        fd = os.open(args.fifo, os.O_RDONLY | os.O_NONBLOCK)
        keep = os.open(args.fifo, os.O_WRONLY | os.O_NONBLOCK)  # no end of file when writers leave
        inputs[fd] = b""
    else:
        keep = None
        inputs[sys.stdin.fileno()] = b""
    if fs.login:
        for line in fs.lines:
            line.login()
    socks = {line.sock.fileno(): line for line in fs.lines}
    while not fs.stop:
        ready, _, _ = select.select(list(socks) + list(inputs), [], [], 0.05)
        for fd in ready:
            if fd in socks:
                data = socks[fd].sock.recv(2048).decode(errors="replace")
                if data.startswith("MSG"):
                    socks[fd].take_sms(data)
                    continue
                for word in data.split("\n"):
                    if word:
                        socks[fd].take(word.strip())
                continue
            chunk = os.read(fd, 1024)
            if not chunk:
                del inputs[fd]
                continue
            buf = inputs[fd] + chunk
            while b"\n" in buf:
                text, buf = buf.split(b"\n", 1)
                fs.control(text.decode(errors="replace"))
            inputs[fd] = buf[-4096:]
        now = time.monotonic()
        for line in fs.lines:
            line.tick(now)
    if keep is not None:
        os.close(keep)


if __name__ == "__main__":
    main()
