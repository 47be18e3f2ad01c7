"""Harness for the end-to-end relay tests: one relay process per test on a free port.

The `relay` fixture starts POLYRELAY_BIN in a fresh directory (with a fresh development
certificate, or none), waits for it to listen, and at teardown stops it with SIGTERM and
fails the test on a non-zero exit code, on a sanitizer report, or on an error line ("!! "
or "^ERROR:") that the test did not declare with relay.expect_error().

The relay prints its errors on stderr and its information on stdout; the fixture sends
both into one file, console.txt, so a test reads the lines in the order they were written
(an error line between two connection lines stays there). Which stream a line takes is
tested by test_cli.py and test_relay_console.py, which run the binary themselves.
"""

import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

import relay_clients

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer")
WAITING_LINE = ":: waiting for client connection..."
START_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0

SYN_RE = re.compile(
    r"\r?:: SYN from 127\.0\.0\.1:(?P<cport>\d+)  :: server_(?P<slot>\d\d+)\.working  "
    r"active (?P<active>\d\d+)/(?P<max>\d\d+)  so (?P<so>-?\d+)  (?P<label>RAW|TLS|WSS|WS)?(?P<nl>\n)?"
)
REFUSAL_RE = re.compile(r"^!! SYN from \S+  :: server_(\d\d+|--)\.refused  so -?\d+  ")
FIN_FORMAT = r":: server_%s\.fin  active (?P<active>\d\d+)/(?P<max>\d\d+)  so (?P<so>-?\d+)  (?P<peer>\S+)  (?P<kind>\S+)\n"


def pytest_configure(config):
    config.addinivalue_line("markers", "soak: long or large cases, run only with POLYRELAY_SOAK=1")


def _sanitized(path):
    try:
        data = Path(path).read_bytes()
    except OSError:
        return False
    return b"__tsan_init" in data or b"__asan_init" in data


# Every time limit stretches by POLYRELAY_TIME_SCALE: scripts/sanitizers.sh sets 3, as
# sanitized builds run several times slower, and a machine known to be loaded may ask for
# more. Unset, a sanitized binary still gets 3, so a run by hand behaves as that script's.
TIME_SCALE = float(os.environ.get("POLYRELAY_TIME_SCALE")
                   or (3.0 if _sanitized(os.environ.get("POLYRELAY_BIN", "")) else 1.0))


def binary_path():
    path = os.environ.get("POLYRELAY_BIN")
    if not path:
        pytest.skip("POLYRELAY_BIN is not set")
    return path


def source_root():
    return Path(os.environ.get("POLYRELAY_SOURCE", Path(__file__).resolve().parents[2]))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_cert(directory):
    script = source_root() / "scripts" / "make-dev-cert.sh"
    subprocess.run(["bash", str(script), str(directory)], check=True, timeout=30, stdout=subprocess.DEVNULL)
    return directory / "localhost.pem"


class Relay:
    """One relay process and what it printed."""

    def __init__(self, directory, cert=True, args=(), port=None, preexec=None):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.cert = make_cert(self.dir) if cert else None
        self.port_chosen = port is None  # a free port picked here may be taken meanwhile
        self.port = port or free_port()
        self.extra_args = [*map(str, args)]
        self.args = [binary_path(), "-p", str(self.port), *self.extra_args]
        self.console_path = self.dir / "console.txt"  # stdout and stderr, in order
        self.proc = None
        self.expected_errors = []
        self.expected_rc = 0
        self.clients = []
        self.preexec = preexec  # run in the child before the relay starts (resource limits)

    # -- process ------------------------------------------------------------------------

    def start(self, wait=True):
        for attempt in range(3):
            with open(self.console_path, "wb") as console:
                self.proc = subprocess.Popen(self.args, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=console,
                                             stderr=subprocess.STDOUT, preexec_fn=self.preexec)
            if not wait:
                return self
            # The port was free when it was picked; another process (a parallel test) may
            # have taken it since. Then a new one is picked.
            if self.port_chosen and attempt < 2 and self._lost_the_port():
                self.port = free_port()
                self.args = [binary_path(), "-p", str(self.port), *self.extra_args]
                continue
            self.wait_output(WAITING_LINE, START_TIMEOUT)
            return self
        return self

    def _lost_the_port(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            text = self.stdout()
            if WAITING_LINE in text:
                return False
            if self.proc.poll() is not None:
                return "Address already in use" in text or "^ERROR: 98," in text
            time.sleep(0.01)
        return False

    def stop(self, sig=signal.SIGTERM, timeout=STOP_TIMEOUT):
        """Sends sig and waits for the exit. Exit code, or None when it did not end in time."""
        if self.proc.poll() is not None:
            return self.proc.returncode
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    # -- output -------------------------------------------------------------------------

    def stdout(self):
        """Everything the relay printed so far, both streams in the order written."""
        return self.console_path.read_bytes().decode("utf-8", "replace")

    def wait_output(self, pattern, timeout=5.0, start=0):
        """Waits until stdout (from offset start) holds pattern (text or compiled regex);
        returns the regex match, or for a text the offset just after it."""
        deadline = time.monotonic() + timeout
        while True:
            exited = self.proc.poll() is not None
            text = self.stdout()
            if isinstance(pattern, str):
                at = text.find(pattern, start)
                if at >= 0:
                    return at + len(pattern)
            else:
                m = pattern.search(text, start)
                if m:
                    return m
            if exited:
                pytest.fail(f"relay exited ({self.proc.returncode}) without printing {pattern!r}:\n{text}")
            if time.monotonic() > deadline:
                pytest.fail(f"no {pattern!r} within {timeout}s; stdout:\n{text}")
            time.sleep(0.01)

    def syn_line(self, client_port, timeout=5.0, labelled=True):
        """The match of the connection line of the client on client_port; with labelled,
        waits for its label too."""
        deadline = time.monotonic() + timeout
        while True:
            for m in SYN_RE.finditer(self.stdout()):
                if int(m["cport"]) == client_port and (m["nl"] or not labelled):
                    return m
            if time.monotonic() > deadline:
                pytest.fail(f"no connection line{' with label' if labelled else ''} for :{client_port}:\n{self.stdout()}")
            time.sleep(0.01)

    def labelled_lines(self, count, timeout=5.0):
        """The connection lines once there are count of them, all labelled."""
        deadline = time.monotonic() + timeout
        while True:
            lines = list(SYN_RE.finditer(self.stdout()))
            if len(lines) >= count and all(m["nl"] for m in lines):
                return lines
            if time.monotonic() > deadline:
                pytest.fail(f"not {count} labelled connection lines:\n{self.stdout()}")
            time.sleep(0.01)

    def fin_line(self, slot, timeout=5.0, start=0):
        """The end line of the connection in slot (two digits) printed after offset start."""
        return self.wait_output(re.compile(FIN_FORMAT % slot), timeout, start)

    def expect_error(self, regex):
        """Declares an error line ("!! " or "^ERROR:") the test provokes."""
        self.expected_errors.append(re.compile(regex))

    def error_lines(self):
        lines = []
        for line in self.stdout().split("\n"):
            line = line.lstrip("\r")
            if line.startswith("!! ") or line.lstrip().startswith("^ERROR:"):
                lines.append(line)
        return lines

    def unexpected_errors(self):
        # A refused client is the client's doing, not a fault of the relay; tests that
        # provoke a refusal check its line themselves.
        return [l for l in self.error_lines()
                if not REFUSAL_RE.search(l) and not any(r.search(l) for r in self.expected_errors)]

    # -- clients ------------------------------------------------------------------------

    def connect(self, kind, ready=True, **kw):
        """A client of kind; with ready, waits until the relay has labelled it (it relays
        from then on). Returns the client with .slot and .syn set when ready."""
        client = relay_clients.open_client(kind, self.port, cafile=self.cert, **kw)
        self.clients.append(client)
        if ready:
            self.wait_ready(client)
        return client

    def wait_ready(self, client, timeout=5.0):
        m = self.syn_line(client.local_port, timeout)
        assert m["label"] == client.label, f"{client.kind} labelled {m['label']}"
        client.slot = m["slot"]
        client.syn = m
        # The label is printed just before the slot joins the relay.
        time.sleep(0.05)
        return client

    def track(self, client):
        self.clients.append(client)
        return client

    def close_clients(self):
        for c in self.clients:
            c.close()
        self.clients = []


def _report_excerpt(err, limit=40000):
    """The relay's output for a failure message: a sanitizer report whole from its first
    line (a leak report's stacks are what identify the leak), otherwise the tail."""
    starts = [err.find(m) for m in SANITIZER_MARKS if m in err]
    if starts:
        begin = err.rfind("\n", 0, min(starts)) + 1
        return err[begin:begin + limit]
    return err[-4000:]


@pytest.fixture
def relay_factory(tmp_path):
    """relay_factory(cert=True, args=(), start=True, port=None, preexec=None) -> a Relay;
    each is checked at teardown."""
    relays = []

    def make(cert=True, args=(), start=True, port=None, preexec=None):
        r = Relay(tmp_path / f"relay{len(relays)}", cert=cert, args=args, port=port, preexec=preexec)
        relays.append(r)
        if start:
            r.start()
        return r

    yield make

    problems = []
    for r in relays:
        r.close_clients()
        if r.proc is None:
            continue
        rc = r.stop()
        if rc is None:
            r.proc.kill()
            r.proc.wait(5)
            problems.append(f"relay on :{r.port} did not end within {STOP_TIMEOUT}s of SIGTERM")
        elif rc != r.expected_rc:
            problems.append(f"relay on :{r.port} exited with {rc}, expected {r.expected_rc}")
        out = r.stdout()
        for mark in SANITIZER_MARKS:
            if mark in out:
                problems.append(f"sanitizer report ({mark}) from relay on :{r.port}")
        bad = r.unexpected_errors()
        if bad:
            problems.append(f"unexpected error lines from relay on :{r.port}: {bad}")
        if problems:
            # The excerpt first: a churn run's output is long, and a sanitizer report must not
            # drown in it.
            problems.append(f"excerpt:\n{_report_excerpt(out)}\nconsole:\n{out}")
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)


@pytest.fixture
def relay(relay_factory):
    """A relay with the development certificate, default options."""
    return relay_factory()
