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
import tempfile
import threading
import time
import unittest

PROGRAM = None
WAIT = 30  # seconds: a generous bound on anything that should happen at once
PORTS = {"BTC": 9000, "LTC": 9001, "DCR": 9002, "ZEC": 9003}
SUBSCRIBE = b'{"id":7,"method":"mining.subscribe","params":["test/1.0"]}\n'
SUBSCRIBED = {
    "BTC": b'{"id":7,"result":[[["mining.set_difficulty","00"],["mining.notify","00"]],"00",8],"error":null}\n',
    "LTC": b'{"id":7,"result":[[["mining.set_difficulty","e5865713"],["mining.notify","e5865713"]],"e5865713",8],"error":null}\n',
    "DCR": b'{"id":7,"result":[[["mining.set_difficulty","8c09abc6"],["mining.notify","8c09abc6"]],"8c09abc6",8],"error":null}\n',
    "ZEC": b'{"id":7,"result":[null,"0000000090695dfb"],"error":null}\n',
}
# Descriptors the program needs for 30000 devices and its own few.
ENOUGH_FILES = 40000
LIMIT_ENTRY = re.compile(
    r"^main\.cpp:\d+: open file limit (\d+) allows (\d+) devices at once, not 30000$")


def wait_for(what, done):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if done():
            return
        time.sleep(0.05)
    raise AssertionError("gave up waiting: " + what)


def window_ids():
    out = subprocess.run(["wmctrl", "-l"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.endswith(" Varnel")]


def subscribe(host, port):
    """One device: connects, subscribes and returns the socket and the reply line."""
    conn = socket.create_connection((host, port), timeout=WAIT)
    conn.sendall(SUBSCRIBE)
    reply = b""
    while not reply.endswith(b"\n"):
        chunk = conn.recv(4096)
        if not chunk:
            break
        reply += chunk
    return conn, reply


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
    except ConnectionRefusedError:
        return True
    return False


def hold(port):
    """A listening socket of another program on every address of `port`."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past TIME_WAIT of earlier cases
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", port))
    s.listen()
    return s


def open_file_limit(soft, hard):
    def apply():
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        except (ValueError, OSError):
            pass  # not allowed to raise it here: the program meets the limit it gets
    return apply


class Program:
    """The program started with its standard error caught in a file, or
    sent to `stderr`."""

    def __init__(self, env=None, limits=None, stderr=None):
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([PROGRAM], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=self.log if stderr is None else stderr,
                                     env=env,
                                     preexec_fn=limits and open_file_limit(*limits))

    def stderr(self):
        # pread leaves alone the file offset the program writes at, which a
        # seek here would move back over what is already logged.
        fd = self.log.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0)

    def entries(self):
        return self.stderr().decode(errors="replace").splitlines()

    def wait_window(self):
        wait_for("the window", lambda: window_ids() or self.proc.poll() is not None)
        assert self.proc.poll() is None, "exited early: %r" % self.stderr()

    def wait_exit(self):
        return self.proc.wait(timeout=WAIT)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class ProgramCase(unittest.TestCase):
    def start(self, **kwargs):
        program = Program(**kwargs)
        self.addCleanup(program.kill)
        return program

    def close_window(self, program):
        subprocess.run(["wmctrl", "-c", "Varnel"], check=True)
        self.assertEqual(program.wait_exit(), 0, program.stderr())
        wait_for("the window to go", lambda: not window_ids())

    def assert_serves(self, coin, host="127.0.0.1"):
        conn, reply = subscribe(host, PORTS[coin])
        conn.close()
        self.assertEqual(reply, SUBSCRIBED[coin], "%s on %s" % (coin, host))


class RunTest(ProgramCase):
    def test_serves_devices_until_the_window_is_closed(self):
        program = self.start()
        program.wait_window()
        self.assertEqual(len(window_ids()), 1)
        for coin in ("BTC", "ZEC"):
            for host in ("127.0.0.1", "::1"):
                self.assert_serves(coin, host)
        device, reply = subscribe("127.0.0.1", PORTS["BTC"])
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
        wait_for("the window to go", lambda: not window_ids())
        self.assertTrue(refused(PORTS["BTC"]))


class TakenPortTest(ProgramCase):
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


class LimitTest(ProgramCase):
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
ENTRY = re.compile(r"^[a-z_]+\.cpp:\d+: ")


class HostileLogTest(ProgramCase):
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


# The log's stream stalled and failing. The devices are played here, one
# thread each: every one must be answered within REPLY_BOUND seconds and
# get its job within JOB_BOUND of its period, whatever the log's stream does.
NOTE = re.compile(r"^log\.cpp:\d+: (\d+) log entries dropped: standard error did not keep up$")
PERIOD = 30
AUTHORIZE = b'{"id":%d,"method":"mining.authorize","params":["rig","x"]}\n'
SUBMIT = b'{"id":%d,"method":"mining.submit","params":["rig","1","00","00000000","00000000"]}\n'


class Device:
    """One device on `port`: its lines, and when each arrived."""

    def __init__(self, port, bound):
        self.bound = bound
        self.began = time.monotonic()
        self.conn = socket.create_connection(("127.0.0.1", port), timeout=bound)
        self.data = b""
        self.jobs = []  # seconds after the connect at which each job came

    def line(self):
        while b"\n" not in self.data:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise AssertionError("closed by the program")
            self.data += chunk
        line, self.data = self.data.split(b"\n", 1)
        if b'"method":"mining.notify"' in line:
            self.jobs.append(time.monotonic() - self.began)
        return line

    def ask(self, request, ident):
        """Sends a request and waits for its reply, within the bound."""
        self.conn.sendall(request)
        deadline = time.monotonic() + self.bound
        while True:
            self.conn.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                line = self.line()
            except socket.timeout:
                raise AssertionError("no reply to %r within %s s" % (request, self.bound))
            if line.startswith(b'{"id":%d,' % ident):
                return line

    def open(self):
        self.ask(SUBSCRIBE, 7)
        self.ask(AUTHORIZE % 8, 8)

    def close(self):
        self.conn.close()


def run_devices(seconds, reply_bound, job_bound, failures):
    """Devices on all four ports for `seconds`: on each, one that stays,
    submits every second and must get its first job on time, and a fresh one
    every two seconds that subscribes, authorizes, submits and leaves."""

    def staying(port):
        device = Device(port, reply_bound)
        device.open()
        ident = 100
        while time.monotonic() - device.began < seconds:
            device.ask(SUBMIT % ident, ident)
            ident += 1
            time.sleep(1)
        device.close()
        first = device.jobs[:1]
        if not first or not PERIOD - 1 <= first[0] <= PERIOD + job_bound:
            raise AssertionError("port %d: first job at %s s" % (port, first))

    def fresh(port):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            device = Device(port, reply_bound)
            device.open()
            device.ask(SUBMIT % 9, 9)
            device.close()
            time.sleep(2)

    def guarded(play, port):
        try:
            play(port)
        except Exception as e:  # noqa: BLE001 - reported by the test
            failures.append("%s on %d: %r" % (play.__name__, port, e))

    threads = [threading.Thread(target=guarded, args=(play, port))
               for port in PORTS.values() for play in (staying, fresh)]
    for t in threads:
        t.start()
    return threads


def flood(submits, bound):
    """A BTC device that sends `submits` submits at once, every one logged:
    far more than the log's stream and buffer hold. All must be answered."""
    device = Device(PORTS["BTC"], bound)
    device.ask(SUBSCRIBE, 7)
    device.conn.sendall(b"".join(SUBMIT % (1000 + i) for i in range(submits)))
    device.conn.settimeout(bound)
    for i in range(submits):
        line = device.line()
        while b'"method":"mining.notify"' in line:
            line = device.line()
        assert line.startswith(b'{"id":%d,' % (1000 + i)), line
    device.close()


class Drain:
    """Reads the log's pipe from now on, on a thread of its own."""

    def __init__(self, fd):
        self.fd = fd
        self.data = b""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.read)
        self.thread.start()

    def read(self):
        while True:
            chunk = os.read(self.fd, 1 << 20)
            if not chunk:
                break
            with self.lock:
                self.data += chunk
        os.close(self.fd)

    def lines(self):
        with self.lock:
            return self.data.decode(errors="replace").split("\n")


def stall_then_drain(case, read_fd, reply_bound, job_bound):
    """Holds the log's pipe unread for longer than a job period while a flood
    of logged submits fills it and devices on all four ports are served on
    time; then reads it and waits for the note and entries after it. Returns
    the drain, still reading."""
    failures = []
    threads = run_devices(PERIOD + 6, reply_bound, job_bound, failures)
    flood(120000, reply_bound * 4)  # some 11 MB of entries
    for t in threads:
        t.join()
    case.assertEqual(failures, [])
    drain = Drain(read_fd)

    def note_and_after():
        lines = drain.lines()
        notes = [i for i, l in enumerate(lines) if NOTE.match(l)]
        return notes and any(ENTRY.match(l) for l in lines[notes[0] + 1:])

    deadline = time.monotonic() + WAIT
    while not note_and_after():
        case.assertLess(time.monotonic(), deadline, "no note and entries after it")
        device = Device(PORTS["DCR"], reply_bound)  # its requests are logged
        device.open()
        device.close()
        time.sleep(0.2)
    return drain


def check_drained_log(case, lines):
    case.assertEqual(lines.pop(), "")
    case.assertEqual([l for l in lines if l and not ENTRY.match(l)], [])
    notes = [NOTE.match(l) for l in lines if NOTE.match(l)]
    case.assertEqual(len(notes), 1, [n.group(0) for n in notes])
    case.assertGreater(int(notes[0].group(1)), 0)


class StalledLogTest(ProgramCase):
    def test_stalled_log_holds_no_device_back_and_counts_what_it_dropped(self):
        read_fd, write_fd = os.pipe()
        program = self.start(stderr=write_fd)
        os.close(write_fd)
        program.wait_window()
        drain = stall_then_drain(self, read_fd, 2, 3)
        self.close_window(program)
        drain.thread.join(WAIT)
        check_drained_log(self, drain.lines())

    def test_log_whose_reader_has_gone_ends_nothing(self):
        read_fd, write_fd = os.pipe()
        program = self.start(stderr=write_fd)
        os.close(write_fd)
        os.close(read_fd)
        program.wait_window()
        flood(20000, WAIT)
        for coin in PORTS:
            self.assert_serves(coin)
        self.close_window(program)


class TlsTest(ProgramCase):
    """A client that tries TLS first, as BFGMiner does, learns at once that
    the port speaks plain stratum instead of waiting out its handshake."""

    def test_tls_handshake_is_closed_at_once_and_logged_once(self):
        program = self.start()
        program.wait_window()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        for coin, port in PORTS.items():
            bystander, reply = subscribe("127.0.0.1", port)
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


def ports_free():
    for port in PORTS.values():
        try:
            hold(port).close()
        except OSError:
            return False
    return True


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    # Where allowed, give the program room for all its devices.
    open_file_limit(ENOUGH_FILES, ENOUGH_FILES)()
    if not ports_free():
        sys.exit("ports 9000 to 9003 must be free for these tests")
    unittest.main(verbosity=2)
