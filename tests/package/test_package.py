"""Checks of the Debian package that `make package` builds.

The package is inspected with dpkg-deb and lintian, its unit with systemd-analyze, and it is
unpacked with `dpkg -x` into a scratch root whose binary is then run: a relay started the way
the unit starts it serves a TLS client with the certificate it finds there.

POLYRELAY_DEB names the package; by default build-release/polyrelay_VERSION_ARCH.deb with
the version from CMakeLists.txt.
"""

import os
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
UNIT = "usr/lib/systemd/system/polyrelay.service"
DEFAULT_FILE = "etc/default/polyrelay"
MAN_PAGE = "usr/share/man/man1/polyrelay.1.gz"
BINARY = "usr/bin/polyrelay"
CERT_HELPER = "usr/share/polyrelay/make-dev-cert.sh"
WAITING = ":: waiting for client connection..."


def project_version():
    m = re.search(r"project\(polyrelay VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text())
    assert m, "no version in CMakeLists.txt"
    return m.group(1)


def architecture():
    return subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


@pytest.fixture(scope="module")
def deb():
    path = Path(os.environ.get("POLYRELAY_DEB") or
                ROOT / "build-release" / f"polyrelay_{project_version()}_{architecture()}.deb")
    if not path.is_file():
        pytest.fail(f"{path} does not exist: run `make package` first")
    return path


@pytest.fixture(scope="module")
def scratch_root(deb):
    # Outside pytest's folders, which only root may enter: a test runs the binary as
    # another user.
    root = Path(tempfile.mkdtemp(prefix="polyrelay-root-"))
    os.chmod(root, 0o755)
    subprocess.run(["dpkg", "-x", str(deb), str(root)], check=True, timeout=60)
    yield root
    shutil.rmtree(root, ignore_errors=True)


def control_fields(deb):
    text = run(["dpkg-deb", "--field", str(deb)]).stdout
    fields = {}
    for line in text.splitlines():
        if line and not line[0].isspace() and ":" in line:
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    return fields


def unit_settings(path):
    """Key -> list of values of a unit file."""
    settings = {}
    for line in Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line[0] in "#;[" or "=" not in line:
            continue
        key, value = line.split("=", 1)
        settings.setdefault(key, []).append(value)
    return settings


def default_options(root):
    """The OPTIONS of the default file, split as systemd splits $OPTIONS."""
    m = re.search(r'^OPTIONS="([^"]*)"', (root / DEFAULT_FILE).read_text(), re.M)
    assert m, "no OPTIONS line in the default file"
    return shlex.split(m.group(1))


def service_args(root, port, cert_dir):
    """The default file's options with the port and the certificate folder replaced, as a
    test runs them; every other option is kept."""
    options = default_options(root)
    replaced = {"-p": str(port), "--cert-dir": str(cert_dir)}
    for name, value in replaced.items():
        assert name in options, f"the default options have no {name}: {options}"
        options[options.index(name) + 1] = value
    return options


def help_options(binary):
    """The long option names the usage text lists."""
    result = run([str(binary), "--help"])
    assert result.returncode == 0, result.stderr
    return re.findall(r"^\t(?:-\w, )?\s*(--[a-z-]+)", result.stdout, re.M)


# -- the package as dpkg sees it -------------------------------------------------------------

def test_control_fields(deb):
    fields = control_fields(deb)
    assert fields["Package"] == "polyrelay"
    assert fields["Version"] == project_version()
    assert fields["Architecture"] == architecture()
    for name in ("Maintainer", "Description", "Section", "Priority"):
        assert fields.get(name), f"{name} is empty"


def test_depends_names_the_package_of_every_linked_library(deb, scratch_root):
    """The dependencies come from the binary: the package owning each library it links
    directly (libssl, libc, libstdc++, the NATS client when the bridge is built) is one."""
    depends = {d.strip().split()[0] for d in control_fields(deb)["Depends"].split(",")}
    binary = str(scratch_root / BINARY)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", run(["readelf", "-d", binary]).stdout)
    assert any(name.startswith("libssl") for name in needed), needed
    paths = dict(re.findall(r"^\s*(\S+) => (/\S+)", run(["ldd", binary]).stdout, re.M))
    for name in needed:
        assert name in paths, f"{name} is not found by ldd"
        owner = run(["dpkg", "-S", os.path.realpath(paths[name])])
        if owner.returncode != 0:
            owner = run(["dpkg", "-S", paths[name]])
        assert owner.returncode == 0, f"no package owns {paths[name]}"
        package = owner.stdout.split(":")[0]
        assert package in depends, f"{name} comes from {package}, not in Depends {sorted(depends)}"


CONTENT_CASES = [
    # path in the package, mode bits that must be set
    (BINARY, 0o755),
    (UNIT, 0o644),
    (MAN_PAGE, 0o644),
    (CERT_HELPER, 0o755),
    (DEFAULT_FILE, 0o644),
    ("usr/share/doc/polyrelay/copyright", 0o644),
    ("usr/share/doc/polyrelay/changelog.gz", 0o644),
]


@pytest.mark.parametrize("path,mode", CONTENT_CASES, ids=[c[0] for c in CONTENT_CASES])
def test_contents(deb, path, mode):
    listing = run(["dpkg-deb", "--contents", str(deb)]).stdout
    modes = {}
    for line in listing.splitlines():
        parts = line.split()
        perms, name = parts[0], parts[-1]
        bits = 0
        for i, ch in enumerate(perms[1:10]):
            if ch != "-":
                bits |= 1 << (8 - i)
        modes[name.lstrip("./")] = bits
    assert path in modes, f"{path} missing:\n{listing}"
    assert modes[path] & mode == mode, f"{path} has mode {oct(modes[path])}"


def test_default_file_is_a_conffile(deb, tmp_path):
    subprocess.run(["dpkg-deb", "--control", str(deb), str(tmp_path / "control")], check=True)
    assert "/" + DEFAULT_FILE in (tmp_path / "control" / "conffiles").read_text().split()


def test_lintian_reports_no_error(deb):
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed")
    result = run(["lintian", "--tag-display-limit", "0", str(deb)])
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    assert not errors, result.stdout


def test_man_page_renders_without_warnings(scratch_root):
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    result = run(["man", "--warnings", "-l", str(scratch_root / MAN_PAGE)],
                 env={**os.environ, "MANWIDTH": "80", "MANPAGER": "cat", "PAGER": "cat"})
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert "polyrelay" in result.stdout and project_version() in result.stdout
    options = help_options(scratch_root / BINARY)
    assert "--port" in options and "--help" in options, options
    page = result.stdout.replace("\u2010", "-")  # man may hyphenate with U+2010
    missing = [o for o in options if o not in page]
    assert not missing, f"options the man page does not describe: {missing}"
    assert "/" + CERT_HELPER in page, "the man page does not name the certificate helper"


# -- the unit ------------------------------------------------------------------------------

def test_unit_names_files_the_package_ships(scratch_root):
    settings = unit_settings(scratch_root / UNIT)
    exec_start = settings["ExecStart"][0].split()
    assert (scratch_root / exec_start[0].lstrip("/")).is_file(), exec_start
    assert exec_start[1:] == ["$OPTIONS"]
    environment_file = settings["EnvironmentFile"][0].lstrip("-")
    assert (scratch_root / environment_file.lstrip("/")).is_file(), environment_file
    assert (scratch_root / settings["WorkingDirectory"][0].lstrip("/")).is_dir()


def verify_copy(scratch_root, tmp_path):
    """The unit with its binary path moved into the scratch root, for systemd-analyze."""
    unit = (scratch_root / UNIT).read_text()
    unit = unit.replace("ExecStart=/", f"ExecStart={scratch_root}/")
    copy = tmp_path / "polyrelay.service"
    copy.write_text(unit)
    return copy


def test_systemd_analyze_verify(scratch_root, tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not available")
    result = run(["systemd-analyze", "verify", "--man=no", str(verify_copy(scratch_root, tmp_path))])
    # Unknown keys and bad values are only warnings to systemd: any output is a finding.
    assert result.returncode == 0 and result.stdout == "" and result.stderr == "", result.stderr


# What systemd's own review must find in place: no root, one capability, a read-only system.
HARDENING_CHECKS = [
    "User=/DynamicUser=",
    "NoNewPrivileges=",
    "ProtectSystem=",
    "ProtectHome=",
    "PrivateTmp=",
    "PrivateDevices=",
    "CapabilityBoundingSet=~CAP_SYS_ADMIN",
    "CapabilityBoundingSet=~CAP_NET_ADMIN",
    "CapabilityBoundingSet=~CAP_IPC_LOCK",
    "RestrictSUIDSGID=",
    "MemoryDenyWriteExecute=",
    "SystemCallArchitectures=",
]
MAX_EXPOSURE = 2.0  # systemd's scale: 0 locked down ... 10 unprotected


def test_systemd_security_review(scratch_root, tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not available")
    result = run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                  str(verify_copy(scratch_root, tmp_path))])
    text = result.stdout
    m = re.search(r"Overall exposure level for \S+: ([\d.]+)", text)
    assert m, text + result.stderr
    assert float(m.group(1)) <= MAX_EXPOSURE, text
    for check in HARDENING_CHECKS:
        line = next((l for l in text.splitlines() if l[2:].startswith(check + " ")), None)
        assert line is not None, f"{check} not reviewed:\n{text}"
        assert line.startswith("✓"), line


# -- running from the scratch root ---------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_relay(binary, args, cwd):
    out = open(cwd / "stdout.txt", "wb")
    proc = subprocess.Popen([str(binary), *args], cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.STDOUT)
    out.close()
    deadline = time.monotonic() + 10
    while WAITING not in (cwd / "stdout.txt").read_text(errors="replace"):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            proc.wait(5)
            pytest.fail("relay did not start:\n" + (cwd / "stdout.txt").read_text(errors="replace"))
        time.sleep(0.02)
    return proc


def stop_relay(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)
        return None


def test_scratch_root_version(scratch_root):
    result = run([str(scratch_root / BINARY), "--version"])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"polyrelay {project_version()}", lines
    assert lines[1].startswith("OpenSSL "), lines


def test_scratch_root_relay_serves_tls_from_its_cert_dir(scratch_root, tmp_path):
    """Started with the default file's options, --cert-dir naming a folder with a development
    certificate made by the packaged helper and a working directory without one, the unpacked binary serves a TLS client
    and relays to it, and answers a health check; its first line names the version."""
    cert_dir = tmp_path / "etc-polyrelay"
    # The certificate comes from the helper the package installs.
    subprocess.run([str(scratch_root / CERT_HELPER), str(cert_dir)], check=True, timeout=30)
    work_dir = tmp_path / "work"
    work_dir.mkdir()
    port = free_port()
    proc = start_relay(scratch_root / BINARY, service_args(scratch_root, port, cert_dir), work_dir)
    try:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(cert_dir / "localhost.pem")
        raw = socket.create_connection(("127.0.0.1", port), timeout=5)
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=5),
                             server_hostname="localhost") as tls:
            assert tls.version() in ("TLSv1.2", "TLSv1.3")
            # Either client may still be in detection at first: the raw one sends until the
            # TLS one has seen its text.
            payload = b"from raw to tls\n"
            received = b""
            tls.settimeout(0.2)
            deadline = time.monotonic() + 5
            while payload not in received and time.monotonic() < deadline:
                raw.sendall(payload)
                try:
                    received += tls.recv(4096)
                except (socket.timeout, ssl.SSLWantReadError):
                    pass
            assert payload in received, received
        # What a monitor of the service asks: answered over the same port, never relayed.
        with socket.create_connection(("127.0.0.1", port), timeout=5) as http:
            http.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := http.recv(4096):
                answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 ") and body.strip() == b"ok", answer
        raw.close()
    finally:
        rc = stop_relay(proc)
    output = (work_dir / "stdout.txt").read_text(errors="replace")
    assert rc == 0, output
    assert "!! " not in output, output
    assert output.startswith(f":: polyrelay {project_version()}\n"), output


def unused_id(start=61000):
    """A user and group id that names nobody on this machine."""
    import grp
    import pwd
    for n in range(start, start + 1000):
        try:
            pwd.getpwuid(n)
            continue
        except KeyError:
            pass
        try:
            grp.getgrgid(n)
            continue
        except KeyError:
            return n
    pytest.fail("no unused id")


def free_low_port():
    for port in range(900, 1024):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    pytest.skip("no free port below 1024")


# Whether the run gets the unit's supplementary group, and the kinds the relay then offers.
PRIVILEGE_CASES = [
    ("with the unit's group", True, "RAW TLS WS WSS"),
    ("without it", False, "RAW WS"),
]


@pytest.mark.parametrize("what,with_group,kinds", PRIVILEGE_CASES, ids=[c[0] for c in PRIVILEGE_CASES])
def test_runs_with_the_units_privileges_only(scratch_root, request, what, with_group, kinds):
    """Run as the unit runs it: a user that is not root, the unit's ambient and bounding
    capabilities and its supplementary group, no new privileges. It must bind a port below
    1024, and read a certificate that only root and that group may read."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv to take the privileges away")
    settings = unit_settings(scratch_root / UNIT)
    assert settings["DynamicUser"] == ["yes"]
    caps = settings["AmbientCapabilities"][0].split()
    assert settings["CapabilityBoundingSet"][0].split() == caps
    group = unused_id()
    user = unused_id(group + 1)

    # Outside pytest's own folders, which only root may enter.
    base = Path(tempfile.mkdtemp(prefix="polyrelay-unit-"))
    request.addfinalizer(lambda: shutil.rmtree(base, ignore_errors=True))
    os.chmod(base, 0o755)
    cert_dir = base / "etc-polyrelay"
    subprocess.run(["bash", str(ROOT / "scripts" / "make-dev-cert.sh"), str(cert_dir)],
                   check=True, timeout=30)
    os.chown(cert_dir, 0, group)
    os.chmod(cert_dir, 0o750)
    os.chown(cert_dir / "localhost.pem", 0, group)
    os.chmod(cert_dir / "localhost.pem", 0o640)
    # The relay writes its output through a pipe, not into the root-only directory.
    cap_list = ",".join("+" + c.lower().removeprefix("cap_") for c in caps)
    setpriv = ["setpriv", f"--reuid={user}", f"--regid={user}",
               f"--groups={group}" if with_group else "--clear-groups",
               f"--inh-caps=-all,{cap_list}", f"--ambient-caps={cap_list}",
               f"--bounding-set=-all,{cap_list}", "--no-new-privs"]
    port = free_low_port()
    proc = subprocess.Popen([*setpriv, str(scratch_root / BINARY),
                             *service_args(scratch_root, port, cert_dir)], cwd=cert_dir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        output = b""
        deadline = time.monotonic() + 10
        os.set_blocking(proc.stdout.fileno(), False)
        while WAITING.encode() not in output and time.monotonic() < deadline and proc.poll() is None:
            output += proc.stdout.read() or b""
            time.sleep(0.02)
        text = output.decode(errors="replace")
        assert WAITING in text, text
        assert re.search(rf"bind\(\S+:{port}\)  {kinds}  ", text), text
        # Without the group the administrator is told which folder could not be read, and why.
        refused = f"!! --cert-dir {cert_dir}: Permission denied: TLS clients are refused\n"
        assert (refused in text) != with_group, text
        if with_group:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.load_verify_locations(cert_dir / "localhost.pem")
            with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=5),
                                 server_hostname="localhost") as tls:
                assert tls.version() in ("TLSv1.2", "TLSv1.3")
    finally:
        rc = stop_relay(proc)
        output += proc.stdout.read() or b""
        proc.stdout.close()
    assert rc == 0, output.decode(errors="replace")
