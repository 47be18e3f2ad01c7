"""The command line as a user meets it: usage text, configuration dump, start and stop, and
the exit codes. Each run happens in a fresh temp directory without certificates, on
127.0.0.1 only, and is bounded in time."""

import os
import pathlib
import re
import resource
import signal
import socket
import subprocess
import time

import pytest
from timing import scaled

RULE = "-" * 79 + "\n"
RUN_TIMEOUT = scaled(20.0)
START_TIMEOUT = scaled(10.0)
STOP_TIMEOUT = scaled(10.0)
WAITING_LINE = ":: waiting for client connection...\n"
# Each platform names the calls it really makes: the Windows build runs under Wine, where
# the Windows test script names the program.
ON_WINDOWS = bool(os.environ.get("POLYRELAY_WINE_PROGRAM"))
HUGE_LINE = ":: AWE " if ON_WINDOWS else ":: hugetlb "
ALIGNED_CALL = "_aligned_malloc()" if ON_WINDOWS else "posix_memalign()"


def binary():
    path = os.environ.get("POLYRELAY_BIN")
    if not path:
        pytest.skip("POLYRELAY_BIN is not set")
    return os.path.abspath(path)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


USAGE_HEAD = ":: WebSocket relay utility\n" + RULE + ":: Relay data between WebSocket, TCP and TLS clients.\n" + RULE


def usage_options(text):
    """{long option: default} from the usage text's option lines."""
    options = {}
    section = text.split(":: options ::\n", 1)[1].split("\n\n", 1)[0]
    for line in section.splitlines()[1:]:
        names = line[1:28].strip()
        default = line[29:39].strip()
        long_name = [w for w in names.replace(",", " ").split() if w.startswith("--")][0]
        options[long_name] = default
    return options


def split_version(out):
    """The relay's version line comes first, then the TLS library's; returns the latter and
    the rest."""
    assert out.count("\n") >= 2, out
    own, first, rest = out.split("\n", 2)
    assert re.fullmatch(r":: polyrelay \d+\.\d+\.\d+", own), out
    assert first.strip() and not first.startswith("::"), out
    return first, rest


def program_name():
    """The name the usage text shows: the path the program was started by."""
    return binary()


def run_to_end(args, cwd):
    return subprocess.run([binary(), *args], cwd=cwd, capture_output=True, text=True, timeout=RUN_TIMEOUT)


@pytest.mark.parametrize(
    "args, error",
    [
        (["-p", "83640"], "-p 83640: the port must be a number from 1 to 65535"),
        (["-p", "18104abc"], "-p 18104abc: the port must be a number from 1 to 65535"),
        (["-p"], "-p needs a value (PORT)"),
        (["-x"], "unknown option -x"),
        (["-c", "abc"], "-c abc: the connection count must be a number from 1 to 65536"),
        (["-L", "abc"], "-L abc: the packet length must be a number of bytes"),
        (["18104"], "unexpected argument '18104'"),
        (["-p", "abc"], "-p abc: the port must be a number from 1 to 65535"),
        (["-p", "0"], "-p 0: the port must be a number from 1 to 65535"),
        (["--port", "0"], "--port 0: the port must be a number from 1 to 65535"),
        (["-L", "10"], "-L 10: too small for a WebSocket request: the minimum is 256 bytes"),
        (["-b", "localhost"], "-b localhost: not an IPv4 or IPv6 address (for example 127.0.0.1, ::1 or ::)"),
        (["--tls-only=1"], "--tls-only takes no value (--tls-only=1)"),
        (["--room", "kitchen"], "--room is an option of the NATS bridge: give --nats too"),
        (["--metrics-allow", "10.0.0.0/40"],
         "--metrics-allow 10.0.0.0/40: expected an address with an optional /bits (127.0.0.0/8, ::1, 10.0.0.0/8) or any"),
    ],
)
def test_refused_command_line_exits_2_naming_the_problem(tmp_path, args, error):
    result = run_to_end(args, tmp_path)
    assert result.returncode == 2, result.stdout + result.stderr
    # Nothing of the start-up runs: no version line, no listening. The problem is one line
    # and a pointer to the usage text, as other command-line tools do it.
    assert result.stdout == ""
    assert result.stderr == f"!! {error}\ntry 'polyrelay --help'\n"


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["--HELP"], ["-p", "0", "-h"], ["-hp", "8080"]])
def test_help_goes_to_standard_output_before_anything_else(tmp_path, args):
    result = run_to_end(args, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(USAGE_HEAD + ":: usage ::\n" + f"\t{program_name()} [options]\n"), result.stdout
    assert ":: configuration" not in result.stdout
    assert result.stderr == ""


def test_version_names_the_program_and_the_tls_library(tmp_path):
    result = run_to_end(["--version"], tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 2, result.stdout
    assert re.fullmatch(r"polyrelay \d+\.\d+\.\d+", lines[0]), lines
    assert lines[1].startswith("OpenSSL "), lines
    assert result.stderr == ""


def test_usage_and_readme_list_the_same_options_and_defaults(tmp_path):
    usage = run_to_end(["--help"], tmp_path).stdout
    in_usage = usage_options(usage)
    source = os.environ.get("POLYRELAY_SOURCE") or str(pathlib.Path(__file__).resolve().parents[2])
    readme = (pathlib.Path(source) / "README.md").read_text()
    section = readme.split("## Command line", 1)[1].split("\n## ", 1)[0]
    in_readme = {}
    for row in section.splitlines():
        if not row.startswith("| `-"):
            continue
        cells = [c.strip() for c in row.strip("|").split("|")]
        names = re.findall(r"`(--[a-z-]+)", cells[0])
        assert names, row
        in_readme[names[0]] = cells[1]
    assert set(in_readme) == set(in_usage), (in_readme, in_usage)
    for name, default in in_usage.items():
        if default:
            assert in_readme[name] == default, (name, in_readme[name], default)


def test_more_connections_than_allowed_are_refused(tmp_path):
    result = run_to_end(["-c", "65537", "-p", str(free_port())], tmp_path)
    assert result.returncode == 2, result.stdout + result.stderr
    assert "the connection count must be a number from 1 to 65536" in result.stdout + result.stderr


class Running:
    """The binary started with output to files, so that a partial line can be read."""

    def __init__(self, args, cwd):
        self.out_path = cwd / "stdout.txt"
        self.err_path = cwd / "stderr.txt"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([binary(), *args], cwd=cwd, stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    def out(self):
        return self.out_path.read_text()

    def err(self):
        return self.err_path.read_text()

    def wait_for(self, text, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.out() or self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return text in self.out()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_runs_with_defaults_until_a_stop_signal(tmp_path, sig):
    port = free_port()
    run = Running(["-p", str(port)], tmp_path)
    try:
        assert run.wait_for(WAITING_LINE), run.out() + run.err()
    finally:
        code = run.stop(sig)
    assert code == 0, run.out() + run.err()

    _, rest = split_version(run.out())
    assert ":: configuration" not in rest, rest  # only with -v
    listening = (
        f":: bind(0.0.0.0:{port})  RAW WS  max connections: 1024\n"
        ":: waiting for client connection...\n\n"
    )
    assert listening in rest, rest
    # The arena's lines are information: the page-size text, then where the block lies.
    assert ":: page size " in rest, rest
    assert (":: align " in rest) or (HUGE_LINE in rest), rest
    err = run.err()
    assert "Sanitizer" not in err and "runtime error:" not in err, err
    assert err == "", err


def port_taken():
    """A socket that holds a port on every IPv4 address, and the port."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("0.0.0.0", 0))
    holder.listen(1)
    return holder, holder.getsockname()[1]


# What a start prints and where: (case, extra arguments, port taken, exit code, lines on
# stdout, lines on stderr). Errors go to stderr only and information to stdout only, so
# `polyrelay 2>/dev/null` shows no errors and `polyrelay >/dev/null` shows nothing else.
STREAM_CASES = [
    ("defaults", [], False, 0, [":: polyrelay ", ":: page size ", ":: waiting for client connection..."], []),
    ("verbose", ["-v"], False, 0, [":: configuration", "   address         0.0.0.0:"], []),
    ("no certificate folder", ["--cert-dir", "/nonexistent"], False, 0, [":: waiting for client connection..."],
     ["!! no certificate in /nonexistent"]),
    ("port in use", [], True, 1, [":: polyrelay "], ["!! cannot listen on 0.0.0.0:", "   ^ERROR: "]),
    ("refused command line", ["-p", "0"], False, 2, [],
     ["!! -p 0: the port must be a number from 1 to 65535", "try 'polyrelay --help'"]),
]


@pytest.mark.parametrize("case,args,taken,rc,out_lines,err_lines", STREAM_CASES, ids=[c[0] for c in STREAM_CASES])
def test_each_line_takes_its_stream(tmp_path, case, args, taken, rc, out_lines, err_lines):
    holder, port = port_taken() if taken else (None, free_port())
    try:
        run = Running(["-p", str(port), *args], tmp_path)
        try:
            if rc == 0:
                assert run.wait_for(WAITING_LINE), run.out() + run.err()
        finally:
            code = run.stop() if rc == 0 else run.proc.wait(timeout=RUN_TIMEOUT)
    finally:
        if holder:
            holder.close()
    out, err = run.out(), run.err()
    assert code == rc, out + err
    for line in out_lines:
        assert any(l.startswith(line) for l in out.splitlines()), (line, out)
    for line in err_lines:
        assert any(l.startswith(line) for l in err.splitlines()), (line, err)
    if taken:
        assert str(port) in err, err  # the error names the port
    # Errors only on stderr, information only on stdout.
    assert not [l for l in out.splitlines() if l.startswith("!! ") or "^ERROR" in l], out
    assert not [l for l in err.splitlines() if l.startswith(":: ")], err
    # No line names an internal identifier or shows a format.
    for line in (out + err).splitlines():
        assert "G_" not in line and "%" not in line, line


def test_arena_that_cannot_be_had_exits_1(tmp_path):
    # A room log of 1 GiB: more than the address-space limit leaves room for.
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (128 << 20, 128 << 20))

    result = subprocess.run(
        [binary(), "-p", str(free_port()), "--queue", "1073741824"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=RUN_TIMEOUT,
        preexec_fn=limit_address_space,
    )
    if "Sanitizer" in result.stderr:
        pytest.skip("a sanitizer runtime cannot start under an address-space limit")
    assert result.returncode == 1, result.stdout + result.stderr
    assert f"!! {ALIGNED_CALL} failed to allocate RAM!\n   ^ERROR: " in result.stderr, result.stderr
    # The process ends before the socket library and the server: no listening line.
    assert ":: bind(" not in result.stdout, result.stdout
