"""The built program as a user runs it: on an X display with a window manager
(openbox), serving devices on the fixed ports 9000 to 9003 of loopback.

    python3 program_test.py PATH_TO_VARNEL

DISPLAY must name a display with a window manager running (ctest starts one
through scripts/with-xvfb.sh --wm). The ports must be free: every case here
starts the program, which always listens on 9000 to 9003.
"""

import os
import re
import resource
import signal
import socket
import ssl
import subprocess
import sys
import time
import unittest

from program_common import (PORTS, SUBSCRIBED, ENTRY, Program, ProgramCase, StalledLogCases,
                            hold, ports_free, refused, subscribe, wait_for)

PROGRAM = None
WAIT = ProgramCase.WAIT
# Descriptors the program needs for 30000 devices and its own few.
ENOUGH_FILES = 40000
LIMIT_ENTRY = re.compile(
    r"^main\.cpp:\d+: open file limit (\d+) allows (\d+) devices at once, not 30000$")


def window_ids():
    out = subprocess.run(["wmctrl", "-l"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.endswith(" Varnel")]


def open_file_limit(soft, hard):
    def apply():
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        except (ValueError, OSError):
            pass  # not allowed to raise it here: the program meets the limit it gets
    return apply


class LinuxProgram(Program):
    """The program itself, with the environment and open-file limits given."""

    def __init__(self, env=None, limits=None, stderr=None):
        super().__init__([PROGRAM], stderr=stderr, env=env,
                         preexec_fn=limits and open_file_limit(*limits))

    def wait_window(self):
        wait_for("the window", lambda: window_ids() or self.proc.poll() is not None, WAIT)
        self.assert_running()

    def wait_exit(self):
        return self.proc.wait(timeout=WAIT)


class LinuxCase(ProgramCase):
    Program = LinuxProgram

    def close_window(self, program):
        subprocess.run(["wmctrl", "-c", "Varnel"], check=True)
        self.assertEqual(program.wait_exit(), 0, program.stderr())
        wait_for("the window to go", lambda: not window_ids(), WAIT)


class RunTest(LinuxCase):
    def test_serves_devices_until_the_window_is_closed(self):
        program = self.start()
        program.wait_window()
        self.assertEqual(len(window_ids()), 1)
        for coin in ("BTC", "ZEC"):
            for host in ("127.0.0.1", "::1"):
                self.assert_serves(coin, host)
        device, reply = subscribe("127.0.0.1", PORTS["BTC"], WAIT)
        self.addCleanup(device.close)
        self.assertEqual(reply, SUBSCRIBED["BTC"])

        self.close_window(program)
        # The device sees its connection end, and nothing listens any more.
        device.settimeout(WAIT)
        try:
            self.assertEqual(device.recv(4096), b"")
        except ConnectionResetError:
            pass
        for port in PORTS.values():
            self.assertTrue(refused(port), port)

    def test_terminate_signal_ends_with_status_zero(self):
        program = self.start()
        program.wait_window()
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0, program.stderr())
        wait_for("the window to go", lambda: not window_ids(), WAIT)
        self.assertTrue(refused(PORTS["BTC"]))


class TakenPortTest(LinuxCase):
    def test_one_taken_port_is_logged_and_the_others_serve(self):
        other = hold(PORTS["LTC"])
        self.addCleanup(other.close)
        program = self.start()
        program.wait_window()
        for coin in ("BTC", "DCR", "ZEC"):
            self.assert_serves(coin)
            self.assert_serves(coin, "::1")
        errors = [e for e in program.entries() if " listen tcp " in e]
        self.assertEqual(len(errors), 1, program.stderr())
        self.assertRegex(errors[0],
                         r"^main\.cpp:\d+: listen tcp 0\.0\.0\.0:9001: Address already in use$")
        self.close_window(program)

    def test_all_ports_taken_logs_four_errors_in_order_and_opens_the_window(self):
        for port in PORTS.values():
            self.addCleanup(hold(port).close)
        program = self.start()
        program.wait_window()
        errors = [e for e in program.entries() if " listen tcp " in e]
        self.assertEqual([re.sub(r"^main\.cpp:\d+: ", "", e) for e in errors],
                         ["listen tcp 0.0.0.0:%d: Address already in use" % p
                          for p in (9000, 9001, 9002, 9003)])
        self.close_window(program)


class LimitTest(LinuxCase):
    def test_without_a_display_ends_with_status_zero_and_writes_nothing(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        program = self.start(env=env)
        self.assertEqual(program.wait_exit(), 0)
        # Even where the open-file limit is too low for every device, which
        # a running program would log, nothing at all is written.
        self.assertEqual(program.stderr(), b"")

    def test_low_open_file_limit_is_raised_to_hard_and_logged_once(self):
        program = self.start(limits=(256, 4096))
        program.wait_window()
        with open("/proc/%d/limits" % program.proc.pid) as f:
            line = next(l for l in f if l.startswith("Max open files"))
        self.assertEqual(line.split()[3:5], ["4096", "4096"])
        entries = [e for e in program.entries() if "open file limit" in e]
        self.assertEqual(len(entries), 1, entries)
        m = LIMIT_ENTRY.match(entries[0])
        self.assertIsNotNone(m, entries[0])
        self.assertEqual(m.group(1), "4096")
        self.assertLess(int(m.group(2)), 4096)
        self.assertGreater(int(m.group(2)), 3000)
        self.close_window(program)


# Lines a device may send to drive the terminal that shows the log or to make
# up entries of its own: a window title, a cleared screen, a carriage return
# before a made-up entry, an authorize whose worker name holds a C1 control
# (its password must still be masked), other control bytes and bytes that are
# not UTF-8 text.
HOSTILE = [
    b'{"id":1,"method":"\x1b]0;pwned\x07"}\n',
    b'\x1b[2J{"id":2,"method":"mining.subscribe"}\n',
    b'{"id":3,"method":"x"}\rmain.cpp:1: forged entry\n',
    b'{"id":4,"method":"mining.authorize","params":["rig\xc2\x9b2J",\t"s3cret\xff"]}\r\n',
    b'\x00\x7f\xc2\x85\xc0\xaf\xe2\x82\xff\n',
]


class HostileLogTest(LinuxCase):
    def test_device_bytes_reach_the_log_file_escaped(self):
        program = self.start()
        program.wait_window()
        for coin, port in PORTS.items():
            conn = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            self.addCleanup(conn.close)
            # The last request's reply says every line before it was served.
            conn.sendall(b"".join(HOSTILE) + b'{"id":99,"method":"mining.submit"}\n')
            received = b""
            while b'"id":99,' not in received:
                chunk = conn.recv(4096)
                self.assertTrue(chunk, "%s closed: %r" % (coin, received))
                received += chunk
        self.close_window(program)

        log = program.stderr()
        # A line a device ended with a carriage return and line feed keeps
        # that ending; any other control byte is escaped.
        kept = log.replace(b"\r\n", b"\n")
        controls = sorted({b for b in kept if (b < 0x20 and b != 0x0A) or b == 0x7F})
        self.assertEqual(controls, [], log)
        text = kept.decode("utf-8")  # all of it UTF-8 text
        self.assertEqual([c for c in text if 0x80 <= ord(c) <= 0x9F], [], log)
        # Every line is an entry or the empty line after a received one.
        lines = text.split("\n")
        self.assertEqual(lines.pop(), "")
        self.assertEqual([l for l in lines if l and not ENTRY.match(l)], [], log)
        self.assertNotIn("s3cret", text)
        # BTC, DCR and ZEC log what they receive, LTC does not.
        for shown in (r'"method":"\x1B]0;pwned\x07"}',
                      r'\x1B[2J{"id":2,"method":"mining.subscribe"}',
                      r'"method":"x"}\x0Dmain.cpp:1: forged entry',
                      r'["rig\xC2\x9B2J",\x09"***"]}',
                      r": \x00\x7F\xC2\x85\xC0\xAF\xE2\x82\xFF"):
            self.assertEqual(text.count(shown + "\n\n"), 3, shown)
        self.assertEqual(log.count(b'"***"]}\r\n\n'), 3, log)


class StalledLogTest(StalledLogCases, LinuxCase):
    REPLY_BOUND = 2
    JOB_BOUND = 3

    def wait_started(self, program):
        program.wait_window()

    def close(self, program):
        self.close_window(program)


class TlsTest(LinuxCase):
    """A client that tries TLS first, as BFGMiner does, learns at once that
    the port speaks plain stratum instead of waiting out its handshake."""

    def test_tls_handshake_is_closed_at_once_and_logged_once(self):
        program = self.start()
        program.wait_window()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        for coin, port in PORTS.items():
            bystander, reply = subscribe("127.0.0.1", port, WAIT)
            self.addCleanup(bystander.close)
            self.assertEqual(reply, SUBSCRIBED[coin])
            conn = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            began = time.monotonic()
            with self.assertRaises(OSError, msg=coin):  # ssl.SSLError is one
                context.wrap_socket(conn, server_hostname="varnel.lan").close()
            self.assertLess(time.monotonic() - began, 0.1, coin)
            conn.close()
            bystander.sendall(b'{"id":8,"method":"mining.submit"}\n')
            self.assertEqual(bystander.recv(4096), b'{"id":8,"error":null,"result":true}\n')
        self.close_window(program)
        entries = program.entries()
        self.assertEqual(
            [e for e in entries if "TLS" in e],
            [e for e in entries if re.match(r"^session\.cpp:\d+: connection opened with a TLS "
                                            r"handshake, not stratum, closing the connection$", e)])
        self.assertEqual(len([e for e in entries if "TLS" in e]), 4, entries)
        self.assertEqual([e for e in entries if "decode request" in e], [])


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    # Where allowed, give the program room for all its devices.
    open_file_limit(ENOUGH_FILES, ENOUGH_FILES)()
    if not ports_free():
        sys.exit("ports 9000 to 9003 must be free for these tests")
    unittest.main(verbosity=2)
