"""What the whole-program tests of the Linux program (program_test.py) and of
the Windows program under Wine (windows_program_test.py) have in common: the
coins' ports and replies, devices played over loopback, the program started
with its log caught, and the log's stream stalled and failing.

Every program is started with its standard error in a file, or in a pipe a
case gives, so that the log is what the case reads.
"""

import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

PORTS = {"BTC": 9000, "LTC": 9001, "DCR": 9002, "ZEC": 9003}
SUBSCRIBE = b'{"id":7,"method":"mining.subscribe","params":["test/1.0"]}\n'
SUBSCRIBED = {
    "BTC": b'{"id":7,"result":[[["mining.set_difficulty","00"],["mining.notify","00"]],"00",8],"error":null}\n',
    "LTC": b'{"id":7,"result":[[["mining.set_difficulty","e5865713"],["mining.notify","e5865713"]],"e5865713",8],"error":null}\n',
    "DCR": b'{"id":7,"result":[[["mining.set_difficulty","8c09abc6"],["mining.notify","8c09abc6"]],"8c09abc6",8],"error":null}\n',
    "ZEC": b'{"id":7,"result":[null,"0000000090695dfb"],"error":null}\n',
}
# A log entry: the source file and line, then the text.
ENTRY = re.compile(r"^[a-z_]+\.cpp:\d+: ")


def wait_for(what, done, limit, step=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if done():
            return
        time.sleep(step)
    raise AssertionError("gave up after %d s waiting for %s" % (limit, what))


def read_line(conn, limit):
    """What `conn` sends up to and with its next line end (less if it closes)."""
    conn.settimeout(limit)
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def subscribe(host, port, limit):
    """One device: connects, subscribes and returns the socket and the reply line."""
    conn = socket.create_connection((host, port), timeout=limit)
    conn.sendall(SUBSCRIBE)
    return conn, read_line(conn, limit)


def refused(port, limit=30):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=limit).close()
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


def ports_free():
    for port in PORTS.values():
        try:
            hold(port).close()
        except OSError:
            return False
    return True


class Program:
    """The program started by `argv`, its standard error caught in a file, or
    sent to `stderr`; further keywords go to Popen."""

    def __init__(self, argv, stderr=None, **popen):
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log if stderr is None else stderr, **popen)

    def stderr(self):
        # pread leaves alone the file offset the program writes at, which a
        # seek here would move back over what is already logged.
        fd = self.log.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0)

    def text(self):
        return self.stderr().decode(errors="replace")

    def entries(self):
        return self.text().splitlines()

    def assert_running(self):
        assert self.proc.poll() is None, "exited early (%s): %r" % (self.proc.returncode,
                                                                  self.text()[-2000:])

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class ProgramCase(unittest.TestCase):
    """A case that starts the platform's `Program` class; WAIT is its bound,
    in seconds, on anything that should happen at once."""

    Program = Program
    WAIT = 30

    def start(self, **kwargs):
        program = self.Program(**kwargs)
        self.addCleanup(program.kill)
        return program

    def assert_serves(self, coin, host="127.0.0.1"):
        conn, reply = subscribe(host, PORTS[coin], self.WAIT)
        conn.close()
        self.assertEqual(reply, SUBSCRIBED[coin], "%s on %s" % (coin, host))


# The log's stream stalled and failing. The devices are played here, one
# thread each: every one must be answered within REPLY_BOUND seconds and
# get its job within JOB_BOUND of its period, whatever the log's stream does.
NOTE = re.compile(r"^log\.cpp:\d+: (\d+) log entries dropped: standard error did not keep up$")
NOTE_WAIT = 30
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

    deadline = time.monotonic() + NOTE_WAIT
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


class StalledLogCases:
    """The log's standard error a pipe: not read for longer than a job
    period, then read; and one whose reader has gone. Mixed into a platform's
    ProgramCase, which gives REPLY_BOUND and JOB_BOUND (seconds), how to wait
    for a started program (`wait_started`) and how a user ends it (`close`)."""

    def test_stalled_log_holds_no_device_back_and_counts_what_it_dropped(self):
        read_fd, write_fd = os.pipe()
        program = self.start(stderr=write_fd)
        os.close(write_fd)
        self.wait_started(program)
        drain = stall_then_drain(self, read_fd, self.REPLY_BOUND, self.JOB_BOUND)
        program.assert_running()
        self.close(program)
        drain.thread.join(self.WAIT)
        check_drained_log(self, drain.lines())

    def test_log_whose_reader_has_gone_ends_nothing(self):
        read_fd, write_fd = os.pipe()
        program = self.start(stderr=write_fd)
        os.close(write_fd)
        os.close(read_fd)
        self.wait_started(program)
        flood(20000, self.WAIT)
        for coin in PORTS:
            self.assert_serves(coin)
        program.assert_running()
        self.close(program)
