#!/usr/bin/env python3
"""Drives the gsmsim program: AT answers on its pseudo-terminal, events from
its control FIFO, the SMS prompt, and its time-stamped command log."""
import os
import re
import select
import signal
import subprocess
import sys
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import gwrig  # noqa: E402

SIM = sys.argv[1]


def read_until(fd, needle, timeout=3.0):
    data = b""
    end = time.monotonic() + timeout
    while needle not in data:
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError("no %r in %r" % (needle, data))
        r, _, _ = select.select([fd], [], [], left)
        if r:
            data += os.read(fd, 4096)
    return data


def wait_for(pred, timeout=3.0):
    if not gwrig.wait_for(pred, timeout):
        raise AssertionError("timed out")


def main():
    root = gwrig.GwRoot(prefix="gwsim.", dirs=("dev",))
    link = root.path("/dev/ttyS0")
    fifo = root.path("/ctl")
    log = root.path("/sim.log")
    sim = root.spawn("gsmsim", [SIM, "--fifo", fifo, "--log", log, "--creg", "5"], log="/gsmsim.out",
                     stdin=subprocess.PIPE)
    proc = sim.popen
    try:
        wait_for(lambda: os.path.islink(link) and os.path.exists(fifo))
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)

        os.write(fd, b"AT+CGMM\r\n")
        assert b"\r\nGTM900" in read_until(fd, b"OK\r\n")
        os.write(fd, b"AT+CREG?\r\n")
        assert b"+CREG: 0,5\r\n" in read_until(fd, b"OK\r\n")
        os.write(fd, b"AT+CSQ\r\n")
        assert b"+CSQ: 23,99\r\n" in read_until(fd, b"OK\r\n")
        os.write(fd, b"AT+CPAS\r\n")
        assert b"+CPAS: 0\r\n" in read_until(fd, b"OK\r\n")

        # Events from the control FIFO (and from standard input).
        ctl = os.open(fifo, os.O_WRONLY)
        # "answer" answers only a dialled call: idle stays idle.
        # (each "line" marks the point where the commands before it are done)
        os.write(ctl, b"answer\nline MARK1\n")
        read_until(fd, b"MARK1\r\n")
        os.write(fd, b"AT+CPAS\r\n")
        assert b"+CPAS: 0\r\n" in read_until(fd, b"OK\r\n")
        os.write(fd, b"ATD10086;\r\n")
        read_until(fd, b"OK\r\n")
        os.write(ctl, b"answer\nline MARK2\n")
        read_until(fd, b"MARK2\r\n")
        os.write(fd, b"AT+CPAS\r\n")
        assert b"+CPAS: 4\r\n" in read_until(fd, b"OK\r\n")
        os.write(fd, b"ATH\r\n")
        read_until(fd, b"OK\r\n")
        # A dialled call that answers by itself, 300 ms after its ATD.
        os.write(ctl, b"autoanswer 300\nline MARK3\n")
        read_until(fd, b"MARK3\r\n")
        os.write(fd, b"ATD10010;\r\n")
        read_until(fd, b"OK\r\n")
        dialled = time.monotonic()
        os.write(fd, b"AT+CPAS\r\n")
        assert b"+CPAS: 3\r\n" in read_until(fd, b"OK\r\n")

        def answered():
            os.write(fd, b"AT+CPAS\r\n")
            return b"+CPAS: 4\r\n" in read_until(fd, b"OK\r\n")
        wait_for(answered)
        assert time.monotonic() - dialled >= 0.3
        os.write(ctl, b"autoanswer off\nline MARK4\n")
        read_until(fd, b"MARK4\r\n")
        os.write(fd, b"ATH\r\nATD10010;\r\n")
        read_until(fd, b"OK\r\n\r\nOK\r\n")
        time.sleep(0.5)
        os.write(fd, b"AT+CPAS\r\n")
        assert b"+CPAS: 3\r\n" in read_until(fd, b"OK\r\n")
        os.write(fd, b"ATH\r\n")
        read_until(fd, b"OK\r\n")
        os.write(ctl, b"ring +8613800\n")
        got = read_until(fd, b'+CLIP: "+8613800",129,,,,0\r\n')
        assert b"\r\nRING\r\n" in got, got
        os.write(fd, b"AT+CPAS\r\n")
        assert b"+CPAS: 3\r\n" in read_until(fd, b"OK\r\n")
        os.write(fd, b"ATA\r\nAT+CPAS\r\n")
        assert b"+CPAS: 4\r\n" in read_until(fd, b"+CPAS: 4\r\n\r\nOK\r\n")
        proc.stdin.write(b"nocarrier\n")
        proc.stdin.flush()
        read_until(fd, b"NO CARRIER\r\n")
        os.write(ctl, b"busy\n")
        read_until(fd, b"BUSY\r\n")
        os.write(ctl, b"sms +8613800 hello there\n")
        got = read_until(fd, b"hello there\r\n")
        assert re.search(rb'\+CMT: "\+8613800",,"[^"]*"\r\nhello there\r\n', got), got

        # The SMS prompt: text up to Ctrl-Z; ESC cancels.
        os.write(fd, b'AT+CMGS="10086"\r\n')
        read_until(fd, b"> ")
        os.write(fd, b"secret words\nline two\x1a\r\n")
        assert b"+CMGS: 1\r\n" in read_until(fd, b"OK\r\n")
        os.write(fd, b'AT+CMGS="10086"\r\n')
        read_until(fd, b"> ")
        os.write(fd, b"never mind\x1b")
        read_until(fd, b"OK\r\n")
        os.write(fd, b"ATD123;\r\nATH\r\n")
        read_until(fd, b"OK\r\n\r\nOK\r\n")

        # Every command is logged with a time stamp; SMS texts are not.
        wait_for(lambda: "ATH" in open(log).read())
        text = open(log).read()
        for cmd in ("AT+CGMM", "AT+CREG?", 'AT+CMGS="10086"', "ATD123;", "ATH"):
            assert re.search(r"^%s RX %s$" % (gwrig.STAMP, re.escape(cmd)), text, re.M), (cmd, text)
        assert "SMS to 10086, 21 bytes" in text, text
        # And so is every call event given to the module.
        for ev in ("ring +8613800", "nocarrier", "busy", "answer"):
            assert re.search(r"^%s EV %s$" % (gwrig.STAMP, re.escape(ev)), text, re.M), (ev, text)
        assert "secret" not in text and "never mind" not in text, text

        # The master stays open across a slave close: a new open still works.
        os.close(fd)
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        os.write(fd, b"AT\r\n")
        read_until(fd, b"OK\r\n")
        os.close(fd)
        os.close(ctl)

        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=5)
        assert proc.returncode == 0
        assert not os.path.lexists(link)
    finally:
        root.close()
    print("gsmsim program: ok")


if __name__ == "__main__":
    main()
