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
from timing import scaled

READY_LINE = "Server is ready"
START_TIMEOUT = scaled(10.0)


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
            self.proc.wait(scaled(5))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(scaled(5))

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except OSError:
            return ""

    def monitor(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.http_port}{path}", timeout=scaled(2)) as r:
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

    def wait_interest(self, subject, relays_per_node, timeout=scaled(10.0)):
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
        try:
            r.wait_output(":: bridge connected ", 10.0)
        except pytest.fail.Exception as e:
            # What the servers saw of the attempt tells a refusal from a slow machine.
            logs = "\n".join(f"--- {n.name} ({n.url}):\n{n.log()[-4000:]}" for n in seeds)
            pytest.fail(f"{e}\nnats-server logs:\n{logs}")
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


def close_and_settle(relay, timeout=scaled(5.0)):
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


# ---------------------------------------------------------------------------------------
# Credentials: an operator, an account and a user as NATS keys and JWTs, so that a server
# in operator mode accepts the user's credentials file. Ed25519 from `cryptography`.

import base64
import hashlib

PREFIX_SEED = 18 << 3
PREFIX_OPERATOR = 14 << 3
PREFIX_ACCOUNT = 0
PREFIX_USER = 20 << 3


def _crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def _b32(raw):
    return base64.b32encode(raw + _crc16(raw).to_bytes(2, "little")).decode().rstrip("=")


def _b64url(raw):
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


class NKey:
    def __init__(self, prefix):
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        from cryptography.hazmat.primitives import serialization
        self.key = Ed25519PrivateKey.generate()
        seed = self.key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                      serialization.NoEncryption())
        pub = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.public = _b32(bytes([prefix]) + pub)
        self.seed = _b32(bytes([PREFIX_SEED | (prefix >> 5), (prefix & 31) << 3]) + seed)

    def jwt(self, subject, name, nats):
        """A JWT about subject (a public key), issued and signed by this key."""
        claims = {"iat": int(time.time()), "iss": self.public, "name": name, "sub": subject, "nats": nats}
        claims["jti"] = base64.b32encode(hashlib.sha256(json.dumps(claims, sort_keys=True).encode()).digest()).decode().rstrip("=")
        head = _b64url(json.dumps({"typ": "JWT", "alg": "ed25519-nkey"}).encode())
        body = _b64url(json.dumps(claims).encode())
        signature = self.key.sign(f"{head}.{body}".encode())
        return f"{head}.{body}.{_b64url(signature)}"


def operator_setup(directory):
    """Writes operator.jwt and user.creds into directory; returns the server configuration
    text that trusts the operator and knows the account."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    operator, account, user = NKey(PREFIX_OPERATOR), NKey(PREFIX_ACCOUNT), NKey(PREFIX_USER)
    unlimited = {"subs": -1, "data": -1, "payload": -1, "imports": -1, "exports": -1,
                 "wildcards": True, "conn": -1, "leaf": -1}
    (directory / "operator.jwt").write_text(operator.jwt(operator.public, "polyrelay-test",
                                                        {"type": "operator", "version": 2}))
    account_jwt = operator.jwt(account.public, "rooms", {"limits": unlimited, "type": "account", "version": 2})
    user_jwt = account.jwt(user.public, "relay", {"pub": {}, "sub": {}, "subs": -1, "data": -1,
                                                  "payload": -1, "type": "user", "version": 2})
    (directory / "user.creds").write_text(
        "-----BEGIN NATS USER JWT-----\n" + user_jwt + "\n------END NATS USER JWT------\n\n"
        "-----BEGIN USER NKEY SEED-----\n" + user.seed + "\n------END USER NKEY SEED------\n")
    return (f"operator: \"{directory / 'operator.jwt'}\"\n"
            f"resolver: MEMORY\n"
            f"resolver_preload: {{\n  {account.public}: \"{account_jwt}\"\n}}\n")


def tls_setup(directory):
    """A CA and a server certificate for localhost signed by it; returns (ca file, the
    server configuration text)."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    run = lambda *a: subprocess.run(a, cwd=directory, check=True, timeout=scaled(30), capture_output=True)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=polyrelay test CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (directory / "san.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    # A handshake time well above the server's default of 2 s: a first handshake the server
    # cuts off on a busy machine fails the relay's first attempt, and the client library
    # (3.4) does not try again after a failed first handshake.
    conf = (f"tls {{\n  cert_file: \"{directory / 'server.pem'}\"\n"
            f"  key_file: \"{directory / 'server.key'}\"\n  timeout: {scaled(10)}\n}}\n")
    return directory / "ca.pem", conf


def metrics(relay):
    """The relay's /metrics samples as {name: value}."""
    with urllib.request.urlopen(f"http://127.0.0.1:{relay.port}/metrics", timeout=scaled(5)) as r:
        text = r.read().decode()
    samples = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            samples[name] = float(value)
    return samples
