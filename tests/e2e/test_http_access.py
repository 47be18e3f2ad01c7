"""Who gets which HTTP answer: the Host check that keeps a DNS-rebinding page from reading
the relay (421), /metrics for this host and the --metrics-allow networks only (403), and
the metrics text itself, checked by Prometheus' own promtool when it is installed."""

import re
import shutil
import socket
import subprocess

import pytest
from timing import scaled

TIMEOUT = 5.0


def get(relay, path, host, source="127.0.0.1"):
    """Status and body of GET path with the given Host, sent from the local address source."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(TIMEOUT)
        s.bind((source, 0))
        s.connect(("127.0.0.1", relay.port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", head)
    assert m, data
    return int(m.group(1)), body.decode()


# (case, relay arguments, Host, status). {port} is the relay's port.
HOST_CASES = [
    ("IPv4 literal with port", [], "127.0.0.1:{port}", 200),
    ("localhost with port", [], "localhost:{port}", 200),
    ("IPv6 literal", [], "[::1]:{port}", 200),
    ("another name", [], "evil.example", 421),
    ("another name with the relay's port", [], "evil.example:{port}", 421),
    ("a configured name", ["--server-name", "relay.example"], "relay.example:{port}", 200),
    ("one of a list of names", ["--server-name", "a.example,relay.example"], "RELAY.example", 200),
    ("a name the list lacks", ["--server-name", "relay.example"], "other.example", 421),
]


@pytest.mark.parametrize("case,args,host,status", HOST_CASES, ids=[c[0] for c in HOST_CASES])
def test_host_names_this_relay_or_gets_421(relay_factory, case, args, host, status):
    relay = relay_factory(cert=False, args=args)
    for path in ("/", "/healthz", "/metrics"):
        got, body = get(relay, path, host.format(port=relay.port))
        assert got == status, (path, body)


# (case, relay arguments, source address, status of /metrics)
METRICS_READER_CASES = [
    ("this host", [], "127.0.0.1", 200),
    ("another address", [], "127.0.0.2", 403),
    ("a listed network", ["--metrics-allow", "127.0.0.0/8"], "127.0.0.2", 200),
    ("outside the listed network", ["--metrics-allow", "127.0.0.3/32"], "127.0.0.2", 403),
    ("any", ["--metrics-allow", "any"], "127.0.0.2", 200),
]


@pytest.mark.parametrize("case,args,source,status", METRICS_READER_CASES, ids=[c[0] for c in METRICS_READER_CASES])
def test_metrics_only_for_allowed_readers(relay_factory, case, args, source, status):
    relay = relay_factory(cert=False, args=args)
    got, body = get(relay, "/metrics", "127.0.0.1", source)
    assert got == status, body
    # The page and the health check stay open to everyone.
    assert get(relay, "/healthz", "127.0.0.1", source)[0] == 200


def test_metrics_text_has_the_operator_series_and_passes_promtool(relay_factory):
    relay = relay_factory(cert=False, args=["-c", "5"])
    status, text = get(relay, "/metrics", f"127.0.0.1:{relay.port}")
    assert status == 200, text
    for pattern in (
        r'^polyrelay_build_info\{version="\d+\.\d+\.\d+"\} 1$',
        r"^polyrelay_clients_max 5$",
        r'^polyrelay_refused_total\{reason="full"\} 0$',
        r"^process_resident_memory_bytes [1-9]\d*$",
        r"^process_open_fds [1-9]\d*$",
        r"^process_cpu_seconds_total [\d.e+-]+$",
        r"^process_start_time_seconds 1\d{9}(\.\d+)?$",
    ):
        assert re.search(pattern, text, re.M), (pattern, text)
    # No bridge configured: no bridge series.
    assert "polyrelay_bridge_" not in text, text
    promtool = shutil.which("promtool")
    if not promtool:
        pytest.skip("promtool is not installed (scripts/install-deps.sh installs prometheus)")
    checked = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True, timeout=scaled(30))
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert checked.stdout + checked.stderr == "", checked.stdout + checked.stderr
