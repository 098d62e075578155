#!/usr/bin/env python3
"""The ata program with the GSM module simulator on its serial port, the
device stand-ins and a fake sipagent peer on line 0, in real time.

usage: ata_gsm_blackbox.py --ata PATH --devsim PATH --gsmsim PATH --syscfg PATH CASE
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import atarig  # noqa: E402
from atarig import wait_for  # noqa: E402


class Rig(atarig.AtaRig):
    """The stand-ins with the module simulator; ata's first word is "hu"."""

    def __init__(self, cfg=None, **kw):
        super().__init__(cfg=cfg, gsm=True, **kw)

    def start(self, prefix=()):
        super().start(prefix)
        assert self.recv() == "hu"


class Base(atarig.RigCase):
    rig_class = Rig


class BringUp(Base):
    def test_module_comes_up_and_registers(self):
        rig = self.make(cfg={"TELPORT": "1"})
        rig.start()
        self.assertTrue(rig.wait_command("AT+CGMM"))
        self.assertTrue(wait_for(lambda: rig.get("GSM_MODEL") == "GTM900B"))
        self.assertTrue(wait_for(lambda: rig.get("GSM_STATUS") == "LOGIN"))
        log = rig.devlog()
        self.assertIn("gpio write 6 1", log)
        self.assertIn("gpio write 5 0", log)
        self.assertLess(log.index("gpio write 6 1"), log.index("gpio write 5 0"))
        # The FIFO's STATE names the module's state.
        fd = os.open(rig.path("/etc/ipin"), os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, b"STATE\n")
        os.close(fd)
        self.assertTrue(wait_for(lambda: "gsm state=GSM IDLE STATE" in rig.log()))

    def test_status_line_interrupt_is_enabled_and_beats(self):
        rig = self.make(cfg={"TELPORT": "1", "GSM_ST": "7"})
        rig.start()
        self.assertTrue(wait_for(lambda: "gpio irq3 10" in rig.devlog()))
        log = rig.devlog()
        self.assertLess(log.index("gpio irq mask=0x80 enable=1"), log.index("gpio irq2 1"))
        self.assertLess(log.index("gpio irq2 1"), log.index("gpio irq3 10"))
        self.assertTrue(rig.wait_command("AT+CGMM"))


class Sms(Base):
    def test_relay_both_ways_without_texts_in_logs(self):
        rig = self.make(cfg={"TELPORT": "1", "SMS_MODE": "RELAY", "SMS_FW_NUM": "2001"})
        rig.start()
        self.assertTrue(rig.wait_command("AT+CGMM"))
        rig.inject("sms +8613800138000 private words here")
        self.assertEqual(rig.recv(), "MSG 2001\n+8613800138000\nprivate words here")
        rig.send("MSG alice 7 13800138000\nanother private text")
        self.assertTrue(rig.wait_command('AT+CMGS="13800138000"'))
        self.assertTrue(wait_for(lambda: "SMS to 13800138000, 20 bytes" in rig.sim_text()))
        self.assertNotIn("private", rig.log())

    def test_info_reply_and_reboot_command(self):
        rig = self.make(cfg={"TELPORT": "1", "ADMIN_PASSWORD": "pw123", "@version": "V9"})
        stub = rig.path("/sbin/reboot")
        os.makedirs(os.path.dirname(stub))
        with open(stub, "w") as f:
            f.write('#!/bin/sh\necho "$0" >> "$(dirname "$0")/../reboot.log"\n')
        os.chmod(stub, 0o755)
        rig.start()
        self.assertTrue(rig.wait_command("AT+CGMM"))
        # Without the password no reply goes out.
        rig.inject("sms +8613800138000 info")
        rig.inject("sms +8613800138000 info pw123")
        self.assertTrue(rig.wait_command('AT+CMGS="+8613800138000"'))
        self.assertTrue(wait_for(lambda: re.search(r"SMS to \+8613800138000, \d+ bytes", rig.sim_text())))
        self.assertEqual(rig.count('AT+CMGS="+8613800138000"'), 1)
        rig.inject("sms +8613800138000 REBOOT wrong")
        time.sleep(0.5)
        self.assertFalse(os.path.exists(rig.path("/reboot.log")))
        rig.inject("sms +8613800138000 REBOOT pw123")
        self.assertTrue(wait_for(lambda: os.path.exists(rig.path("/reboot.log"))))
        self.assertNotIn("pw123", rig.log())


if __name__ == "__main__":
    atarig.main(sys.modules[__name__])
