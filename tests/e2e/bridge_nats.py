"""Real nats-server processes on 127.0.0.1 for the bridge tests, and helpers that move and
check data across bridged relays.

A `nats_cluster` fixture makes nodes on free ports (a client port, a route port and a
monitoring port each), joins them with routes, and stops them at teardown.
"""

import json
import os
import shutil
import signal
import subprocess
import threading
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import free_port

READY_LINE = "Server is ready"
START_TIMEOUT = 10.0


def nats_server_binary():
    path = shutil.which("nats-server") or ("/usr/sbin/nats-server" if os.path.exists("/usr/sbin/nats-server") else None)
    if not path:
        pytest.fail("nats-server is not installed (scripts/install-deps.sh installs it)")
    return path


class NatsServer:
    """One nats-server node with its own configuration file and log."""

    def __init__(self, directory, name, extra=""):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.name = name
        self.port = free_port()
        self.route_port = free_port()
        self.http_port = free_port()
        self.extra = extra
        self.routes = []
        self.proc = None
        self.log_path = self.dir / f"{name}.log"
        self.host = "127.0.0.1"

    @property
    def url(self):
        scheme = "tls" if "tls {" in self.extra else "nats"
        host = "localhost" if scheme == "tls" else self.host
        return f"{scheme}://{host}:{self.port}"

    def write_config(self):
        routes = ", ".join(f"nats-route://127.0.0.1:{p}" for p in self.routes)
        conf = (
            f"listen: 127.0.0.1:{self.port}\n"
            f"http: 127.0.0.1:{self.http_port}\n"
            f"server_name: {self.name}\n"
            f"cluster {{\n  name: polyrelay-test\n  listen: 127.0.0.1:{self.route_port}\n"
            f"  routes: [{routes}]\n}}\n"
            f"{self.extra}\n"
        )
        path = self.dir / f"{self.name}.conf"
        path.write_text(conf)
        return path

    def start(self):
        conf = self.write_config()
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([nats_server_binary(), "-c", str(conf)], cwd=self.dir,
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_TIMEOUT
        while READY_LINE not in self.log():
            if self.proc.poll() is not None:
                pytest.fail(f"nats-server {self.name} exited ({self.proc.returncode}):\n{self.log()}")
            if time.monotonic() > deadline:
                pytest.fail(f"nats-server {self.name} not ready within {START_TIMEOUT}s:\n{self.log()}")
            time.sleep(0.02)
        return self

    def stop(self, sig=signal.SIGTERM):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(sig)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except OSError:
            return ""

    def monitor(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.http_port}{path}", timeout=2) as r:
            return json.load(r)

    def interest(self, subject):
        """(local subscriptions on subject, routes that carry interest in it)."""
        local = sum(1 for s in self.monitor("/subsz?subs=1&limit=100000").get("subscriptions_list") or []
                    if s.get("subject") == subject)
        routed = 0
        for route in self.monitor("/routez?subs=1").get("routes") or []:
            subs = route.get("subscriptions_list") or []
            if any((s if isinstance(s, str) else s.get("subject")) == subject for s in subs):
                routed += 1
        return local, routed


class Cluster:
    def __init__(self, directory):
        self.dir = Path(directory)
        self.nodes = []

    def node(self, extra=""):
        n = NatsServer(self.dir / f"n{len(self.nodes) + 1}", f"n{len(self.nodes) + 1}", extra)
        self.nodes.append(n)
        return n

    def start(self, count, extra=""):
        """count nodes, each routed to the others, all started."""
        nodes = [self.node(extra) for _ in range(count)]
        for n in nodes:
            n.routes = [m.route_port for m in nodes if m is not n]
        for n in nodes:
            n.start()
        return nodes

    def wait_interest(self, subject, relays_per_node, timeout=10.0):
        """Waits until every node knows every relay of the room: its own relays' subscriptions
        locally and the other nodes' through a route."""
        deadline = time.monotonic() + timeout
        while True:
            ok = True
            for node, count in relays_per_node.items():
                others = sum(1 for m, c in relays_per_node.items() if m is not node and c > 0)
                local, routed = node.interest(subject)
                if local < count or routed < others:
                    ok = False
            if ok:
                return
            if time.monotonic() > deadline:
                pytest.fail(f"interest in {subject} did not spread: " +
                            ", ".join(f"{n.name}={n.interest(subject)}" for n in relays_per_node))
            time.sleep(0.05)

    def stop(self):
        for n in self.nodes:
            n.stop()


@pytest.fixture
def nats_cluster(tmp_path):
    cluster = Cluster(tmp_path / "nats")
    yield cluster
    cluster.stop()


# ---------------------------------------------------------------------------------------
# Relays on the bridge


def bridged(relay_factory, seeds, room, extra=(), start=True):
    """A relay joined to room through seeds (NatsServer nodes, preferred first)."""
    args = ["--nats", ",".join(n.url for n in seeds), "--room", room, *extra]
    r = relay_factory(args=args, start=start)
    if start:
        r.wait_output(":: bridge connected ", 10.0)
    return r


def metrics_line(relay, name):
    """The last value the relay's closing line gave for name (published, received, dropped)."""
    import re
    m = None
    for m in re.finditer(r":: bridge closed room \S+  published (\d+), received (\d+), dropped (\d+)", relay.stdout()):
        pass
    if not m:
        return None
    return int(m.group({"published": 1, "received": 2, "dropped": 3}[name]))


class Reader(threading.Thread):
    """Collects what one client receives until it has size bytes (all frames' payloads
    joined) or the time is up; frames records each frame's kind and length."""

    def __init__(self, client, size, timeout):
        super().__init__(daemon=True)
        self.client, self.size, self.timeout = client, size, timeout
        self.data = bytearray()
        self.frames = []
        self.error = None

    def run(self):
        deadline = time.monotonic() + self.timeout
        try:
            while len(self.data) < self.size and time.monotonic() < deadline:
                left = min(deadline - time.monotonic(), 2.0)
                if self.client.kind in ("RAW", "TLS"):
                    chunk = self.client.read_some(left)
                    kind = "stream"
                else:
                    try:
                        kind, chunk = self.client.recv_payload(timeout=left)
                    except TimeoutError:
                        continue
                if chunk:
                    self.data += chunk
                    self.frames.append((kind, len(chunk)))
        except BaseException as e:  # reported by the test
            self.error = e


def close_and_settle(relay, timeout=5.0):
    """Closes the relay's clients and waits until it has ended every connection, so that
    the next client's connection line is not cut by an end line."""
    import re
    relay.close_clients()
    deadline = time.monotonic() + timeout
    while True:
        counts = re.findall(r"active (\d\d)/\d\d", relay.stdout())
        if not counts or counts[-1] == "00":
            return
        if time.monotonic() > deadline:
            pytest.fail(f"connections of :{relay.port} did not end:\n{relay.stdout()}")
        time.sleep(0.02)
