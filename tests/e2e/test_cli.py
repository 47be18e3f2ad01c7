"""The command line as a user meets it: usage text, configuration dump, start and stop, and
the exit codes. Each run happens in a fresh temp directory without certificates, on
127.0.0.1 only, and is bounded in time."""

import os
import resource
import signal
import socket
import subprocess
import time

import pytest

RULE = "-" * 79 + "\n"
RUN_TIMEOUT = 20.0
START_TIMEOUT = 10.0
STOP_TIMEOUT = 10.0
WAITING_LINE = ":: waiting for client connection...\n"


def binary():
    path = os.environ.get("POLYRELAY_BIN")
    if not path:
        pytest.skip("POLYRELAY_BIN is not set")
    return os.path.abspath(path)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def dump(port=81, connections=32, packet_length=4096):
    return (
        ":: config ::\n"
        f"  print:1, print_once:0, listen:1, write:1, connections:{connections}\n"
        f"  verbose:1, quiet:0, packet_length_r:{packet_length}\n"
        "  so_type:1, so_protocol:6\n"
        f"  addr_local  :{port}\n"
        "  addr_remote :0\n"
        "\n"
        ":: ------ ::\n"
    )


def usage(program):
    return (
        ":: WebSocket relay utility\n" + RULE + ":: Relay data between WebSocket, TCP and TLS clients.\n" + RULE +
        ":: usage ::\n"
        f"\t{program} <-p listen port>\n"
        "\t[-p listen port]\n"
        "\t[-c 1 to 32 connections]\n"
        "\t[-L 1472|1405|1422|65112|65507       packet length]\n"
        "\n"
        ":: example ::\n"
        f"\t{program}\n"
        f"\t{program} -p 81\n"
        "\n"
        "\n"
    )


def split_version(out):
    """The TLS library's version line comes first; returns it and the rest."""
    assert "\n" in out, out
    first, rest = out.split("\n", 1)
    assert first.strip() and not first.startswith("::"), out
    return first, rest


def run_to_end(args, cwd):
    return subprocess.run([binary(), *args], cwd=cwd, capture_output=True, text=True, timeout=RUN_TIMEOUT)


@pytest.mark.parametrize(
    "args, port",
    [
        (["-h"], 81),
        (["--HELP"], 81),
        (["-hp", "8080"], 8080),
        (["-p", "0"], 0),
        (["-p", "x"], 0),
    ],
)
def test_rejected_command_line_prints_usage_and_exits_0(tmp_path, args, port):
    result = run_to_end(args, tmp_path)
    assert result.returncode == 0, result.stderr
    _, rest = split_version(result.stdout)
    assert rest == dump(port=port) + usage(binary())
    # No arena is allocated on this path, so it prints nothing to standard error.
    assert result.stderr == ""


def test_reduced_connections_message_comes_before_the_dump(tmp_path):
    result = run_to_end(["-c", "33", "-p", "0"], tmp_path)
    assert result.returncode == 0
    _, rest = split_version(result.stdout)
    assert rest == (
        "!! G_SOCKET::config()  number of connections reduced to: 32\n\n" + dump(port=0) + usage(binary())
    )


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
    assert rest.startswith(dump(port=port)), rest
    listening = (
        f":: bind(0.0.0.0:{port})  RAW WS  max connections: 32\n"
        ":: waiting for client connection...\n\n"
    )
    assert listening in rest, rest
    assert "!! " not in rest and "^ERROR" not in rest, rest
    # The arena reports on standard error: the page-size text, then where the block lies.
    err = run.err()
    assert "Sanitizer" not in err and "runtime error:" not in err, err
    assert ":: page size " in err, err
    assert (":: align " in err) or (":: AWE " in err), err


def test_port_in_use_exits_1(tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        result = run_to_end(["-p", str(port)], tmp_path)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "bind(so, (sockaddr *) &addr_local, sizeof(addr_local))\n   ^ERROR: " in result.stdout, result.stdout


def test_arena_that_cannot_be_had_exits_1(tmp_path):
    # -L 0 asks for a packet length of one large page: an arena of about 200 MB, more than
    # the address-space limit leaves room for.
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (128 << 20, 128 << 20))

    result = subprocess.run(
        [binary(), "-p", str(free_port()), "-L", "0"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=RUN_TIMEOUT,
        preexec_fn=limit_address_space,
    )
    if "Sanitizer" in result.stderr:
        pytest.skip("a sanitizer runtime cannot start under an address-space limit")
    assert result.returncode == 1, result.stdout + result.stderr
    assert "!! _aligned_malloc() failed to allocate RAM!\n   ^ERROR: " in result.stderr, result.stderr
    # The process ends before the socket library and the server: no listening line.
    assert ":: bind(" not in result.stdout, result.stdout
