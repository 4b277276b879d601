"""The Windows program as a user runs it, under Wine on an X display with a
window manager, serving devices on the fixed ports 9000 to 9003 of loopback.

    python3 windows_program_test.py VARNEL_EXE WINDOW_PROBE_EXE LOADGEN

WINEPREFIX (a prefix already made), DISPLAY and the window manager come from
scripts/test-windows.sh. The ports must be free. Every program is started as
`wine varnel.exe 2> file`, so its standard error, and with it the log, is
that file. LOADGEN is the Linux load generator (bench/varnel_loadgen).
"""

import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_common import (PORTS, SUBSCRIBE, SUBSCRIBED, ENTRY, Program,  # noqa: E402
                            ProgramCase, StalledLogCases, hold, ports_free, read_line,
                            refused, wait_for)

PROGRAM = PROBE = LOADGEN = None
# Seconds. Wine starts a program, and a window, more slowly than Linux does;
# these are generous bounds on what happens at once on Windows.
START = 90
WAIT = 60
PERIOD = 30
DEVICES = 2000
HOLD = PERIOD + 11
PROBE_LINE = re.compile(
    r"^title=(.*) client=(\d+)x(\d+) menu=([01]) menus=(-?\d+) dpi=(\d+)$")


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def wine(*args, limit=WAIT):
    return subprocess.run(["wine", *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=limit)


class WineProgram(Program):
    """varnel.exe under Wine: `wine varnel.exe 2> file`."""

    def __init__(self, stderr=None):
        super().__init__(["wine", PROGRAM], stderr=stderr)

    def wait_serving(self, ports):
        wait_for("ports %s to answer" % (ports,),
                 lambda: all(answers(p) for p in ports) or self.proc.poll() is not None,
                 START, step=0.1)
        self.assert_running()

    def wait_exit(self):
        return self.proc.wait(timeout=WAIT)


class WindowsProgramCase(ProgramCase):
    Program = WineProgram
    WAIT = WAIT

    def assert_window(self):
        probe = wine(PROBE, "check")
        out = probe.stdout.decode(errors="replace").strip()
        self.assertEqual(probe.returncode, 0, "window_probe check: %r %r" % (out, probe.stderr))
        m = PROBE_LINE.match(out)
        self.assertIsNotNone(m, out)
        title, width, height, menu = m.group(1), int(m.group(2)), int(m.group(3)), m.group(4)
        self.assertEqual(title, "Varnel", out)
        self.assertEqual((width, height), (250, 250), out)
        self.assertEqual(menu, "1", out)  # a menu bar (its emptiness: the window's own test)
        print("  window: " + out, flush=True)

    def assert_log_is_the_programs(self, program):
        # Only the program's entries, and the empty line after each logged
        # request: nothing of Wine's own reaches the log.
        strays = [e for e in program.entries() if e and not ENTRY.match(e)]
        self.assertEqual(strays, [], program.text()[:2000])


class RunTest(WindowsProgramCase):
    def test_serves_devices_shows_the_window_and_ends_on_close(self):
        program = self.start()
        program.wait_serving(PORTS.values())

        # A device that waits for its job, beside everything below.
        job = {}

        def wait_job():
            try:
                with socket.create_connection(("127.0.0.1", PORTS["BTC"]), timeout=WAIT) as conn:
                    began = time.monotonic()
                    conn.sendall(SUBSCRIBE)
                    job["subscribed"] = read_line(conn, WAIT)
                    job["line"] = read_line(conn, PERIOD + WAIT)
                    job["after"] = time.monotonic() - began
            except OSError as e:
                job["error"] = repr(e)

        waiter = threading.Thread(target=wait_job)
        waiter.start()

        for coin in PORTS:
            for host in ("127.0.0.1", "::1"):
                self.assert_serves(coin, host)
        self.assert_window()

        # Many devices at once over the four ports: each subscribes,
        # authorizes and is held past its first job; none may go unanswered.
        # The hold ends well after the last first job is due, and before any
        # second one is: under Wine a session begins up to seconds after its
        # connect, and a job that is due but still on its way at the end
        # would count as missing.
        ports = ",".join(str(p) for p in PORTS.values())
        run = subprocess.run([LOADGEN, "capacity", "--ports", ports, "--devices", str(DEVICES),
                              "--hold", str(HOLD)],
                             capture_output=True, text=True, timeout=300)
        result = next((l for l in run.stdout.splitlines() if l.startswith("RESULT")), "")
        print("  %d devices: %s" % (DEVICES, result), flush=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn(" ready=%d failures=0 " % DEVICES, result)
        self.assertIn(" missing_notifies=0 ", result)

        waiter.join(PERIOD + 2 * WAIT)
        self.assertNotIn("error", job, job)
        self.assertEqual(job.get("subscribed"), SUBSCRIBED["BTC"])
        self.assertIn(b'"method":"mining.notify"', job.get("line", b""))
        # Due a period after the session began, on a 10 ms grid.
        self.assertGreaterEqual(job["after"], PERIOD - 0.5, job)
        self.assertLess(job["after"], PERIOD + 10, job)
        print("  job after %.2f s" % job["after"], flush=True)

        program.assert_running()
        closed = wine(PROBE, "close")
        self.assertEqual(closed.returncode, 0, closed.stderr)
        self.assertEqual(program.wait_exit(), 0, program.text()[-2000:])
        wait_for("the ports to close", lambda: all(refused(p) for p in PORTS.values()), WAIT, step=0.1)
        self.assert_log_is_the_programs(program)


class TakenPortTest(WindowsProgramCase):
    def test_taken_port_is_logged_the_others_serve_and_log_off_ends_it(self):
        # Wine's sockets are the host's: a Linux listener holds 9001 for
        # every address, as another Windows program would.
        other = hold(PORTS["LTC"])
        self.addCleanup(other.close)
        program = self.start()
        free = [PORTS[c] for c in ("BTC", "DCR", "ZEC")]
        program.wait_serving(free)
        for coin in ("BTC", "DCR", "ZEC"):
            for host in ("127.0.0.1", "::1"):
                self.assert_serves(coin, host)

        def listen_errors():
            return [e for e in program.entries() if " listen tcp " in e]

        wait_for("the listen error in the log", listen_errors, WAIT, step=0.1)
        errors = listen_errors()
        self.assertEqual(len(errors), 1, program.text())
        self.assertRegex(errors[0], r"^main\.cpp:\d+: listen tcp 0\.0\.0\.0:9001: \S.*$")
        print("  logged: " + errors[0], flush=True)
        self.assert_window()

        # The session ends: Wine asks every window (WM_QUERYENDSESSION, then
        # WM_ENDSESSION), as Windows does at log-off or shut-down.
        ended = subprocess.run(["wineboot", "--end-session"], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=WAIT)
        self.assertEqual(ended.returncode, 0, ended.stderr)
        self.assertEqual(program.wait_exit(), 0, program.text()[-2000:])
        self.assert_log_is_the_programs(program)


class StalledLogTest(StalledLogCases, WindowsProgramCase):
    REPLY_BOUND = 10
    JOB_BOUND = 10

    def wait_started(self, program):
        program.wait_serving(PORTS.values())

    def close(self, program):
        closed = wine(PROBE, "close")
        self.assertEqual(closed.returncode, 0, closed.stderr)
        self.assertEqual(program.wait_exit(), 0)


if __name__ == "__main__":
    PROGRAM, PROBE, LOADGEN = (os.path.abspath(a) for a in sys.argv[1:4])
    del sys.argv[1:4]
    if not ports_free():
        sys.exit("ports 9000 to 9003 must be free for these tests")
    unittest.main(verbosity=2)
