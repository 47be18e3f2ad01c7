#!/usr/bin/python3
"""RFC 6455 conformance runner: the cases of the field's WebSocket fuzzing client
(sections 1-7 and 9) against an echo server or the relay.

    --target echo    starts echo_server.py and runs every case against it; this proves the
                     runner's expectations (it must give 0 FAILED)
    --target relay   per case: starts a fresh relay, connects echo_client.py to it, and runs
                     the case as a second client, whose messages come back through the echo
                     client while the relay itself answers pings and closes
    --url ws://...   runs against any other server that echoes

Prints one line per case (id, verdict, close verdict, duration, description) and a summary
with the count of each verdict. Exit status 1 when any case is FAILED (with --strict-close,
also when a close verdict is FAILED or UNCLEAN), 2 when the target could not be started.
"""

import argparse
import asyncio
import fnmatch
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlparse

import websockets

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import cases as case_table  # noqa: E402
import fuzzing_client as fc  # noqa: E402
from echo_client import start_echo_client  # noqa: E402

RELAY_WAITING_LINE = ":: waiting for client connection..."
RELAY_START_TIMEOUT = 5.0
RELAY_STOP_TIMEOUT = 5.0
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SetupError(Exception):
    """The target could not be started; no case can run."""


async def wait_for_text(path, pattern, what, timeout, proc=None):
    """Waits until the file at path holds pattern (a compiled regex, described by what);
    returns the match."""
    deadline = time.monotonic() + timeout
    while True:
        text = Path(path).read_bytes().decode("utf-8", "replace")
        match = pattern.search(text)
        if match:
            return match
        if proc is not None and proc.poll() is not None:
            raise SetupError(f"relay exited ({proc.returncode}) before {what}:\n{text}")
        if time.monotonic() > deadline:
            raise SetupError(f"no {what} within {timeout:.0f} s:\n{text}")
        await asyncio.sleep(0.005)


class RelayRoom:
    """A fresh relay with an echo client in it, for one case."""

    def __init__(self, binary, args, directory):
        self.binary = binary
        self.args = args
        self.dir = Path(directory)
        self.port = None
        self.proc = None
        self.echo = None
        self.out_path = self.dir / "relay-output.txt"

    async def open(self):
        for attempt in range(3):  # another process may take the free port before the relay binds it
            self.port = free_port()
            with open(self.out_path, "wb") as out:
                self.proc = subprocess.Popen([self.binary, "-p", str(self.port), *self.args], cwd=self.dir,
                                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            try:
                await wait_for_text(self.out_path, re.compile(re.escape(RELAY_WAITING_LINE)), "its waiting line",
                                    RELAY_START_TIMEOUT, self.proc)
                break
            except SetupError:
                if attempt == 2:
                    raise
                self.stop_process()
        self.echo = await start_echo_client(f"ws://127.0.0.1:{self.port}/")
        # The relay hands a message only to clients it has labelled; the label ends the
        # connection's line.
        labelled = re.compile(r":: SYN from 127\.0\.0\.1:%d  .*  (WS|WSS|RAW|TLS)\n" % self.echo.port)
        match = await wait_for_text(self.out_path, labelled, "the echo client's labelled line", RELAY_START_TIMEOUT,
                                    self.proc)
        if match.group(1) != "WS":
            raise SetupError(f"relay labelled the echo client {match.group(1)}")

    def stop_process(self):
        """Stops the relay with SIGTERM (SIGKILL after 5 s); returns its exit code."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(RELAY_STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    async def close(self, notes):
        """Ends the room, adding to notes what went wrong with the relay or the echo client."""
        exited_during_case = self.proc is not None and self.proc.poll() is not None
        if self.echo is not None:
            if self.echo.ended:
                notes.append("echo client " + self.echo.ended)
            await self.echo.stop()
        rc = self.stop_process()
        if exited_during_case:
            notes.append(f"relay exited with {rc} during the case")
        elif rc not in (0, None):
            notes.append(f"relay exit code {rc} after SIGTERM")
        text = self.out_path.read_bytes().decode("utf-8", "replace") if self.out_path.exists() else ""
        if any(mark in text for mark in SANITIZER_MARKS):
            notes.append("sanitizer report in relay output")


async def run_one(case, target, deadline):
    """Runs case against target; returns its result record."""
    notes = []
    room = None
    try:
        if target["kind"] == "relay":
            room = RelayRoom(target["binary"], target["args"], target["dir"])
            try:
                await room.open()
            except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as exc:
                # The relay refused or broke the echo client: this case cannot run.
                raise SetupError(f"echo client could not join the relay: {exc!r}") from exc
            host, port, path = "127.0.0.1", room.port, "/"
        else:
            host, port, path = target["host"], target["port"], target["path"]
        outcome, conn = await fc.run_case(case, host, port, path, deadline)
        notes += outcome.notes
    except SetupError as exc:
        outcome, conn = fc.Outcome(), None
        outcome.result = outcome.close_result = "Target did not start."
        notes.append(str(exc).splitlines()[0])
    finally:
        if room is not None:
            await room.close(notes)
    return {
        "id": case.id,
        "description": case.title,
        "verdict": outcome.verdict,
        "close_verdict": outcome.close_verdict,
        "duration_ms": round(outcome.duration * 1000),
        "result": outcome.result,
        "close_result": outcome.close_result,
        "remote_close_code": conn.remote_close_code if conn else None,
        "local_close_code": conn.local_close_code if conn else None,
        "closed_by_me": conn.closed_by_me if conn else None,
        "failed_by_me": conn.failed_by_me if conn else None,
        "dropped_by_me": conn.dropped_by_me if conn else None,
        "was_clean": conn.was_clean if conn else None,
        "received": [describe_event(e) for e in conn.received] if conn else [],
        "expected": {k: [describe_event(e) for e in v] for k, v in conn.expected.items()} if conn else {},
        "notes": notes,
    }


def describe_event(event):
    """An event as a short readable record: payloads longer than 32 bytes are cut."""
    kind = event[0]
    if kind == "timeout":
        return {"event": "timeout", "tag": event[1]}
    payload = event[1]
    shown = payload[:32]
    try:
        text = shown.decode("utf-8")
    except UnicodeDecodeError:
        text = "0x" + shown.hex()
    record = {"event": kind, "length": len(payload), "payload": text + (" ..." if len(payload) > 32 else "")}
    if kind == "message":
        record["binary"] = event[2]
    return record


async def run_all(selected, target, jobs, deadline):
    queue = asyncio.Queue()
    for index, case in enumerate(selected):
        queue.put_nowait((index, case))
    results = [None] * len(selected)

    async def worker(number):
        worker_target = dict(target)
        if target["kind"] == "relay":
            worker_target["dir"] = Path(target["dir"]) / f"worker-{number}"
            worker_target["dir"].mkdir(parents=True, exist_ok=True)
        while not queue.empty():
            index, case = queue.get_nowait()
            results[index] = await run_one(case, worker_target, deadline)

    await asyncio.gather(*(worker(n) for n in range(max(1, jobs))))
    return results


def start_echo_server():
    """Starts echo_server.py; returns (process, port)."""
    proc = subprocess.Popen([sys.executable, str(HERE / "echo_server.py"), "--port", "0"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    match = re.search(r"listening on (\d+)", line)
    if not match:
        proc.kill()
        raise SetupError(f"echo server did not start: {line!r}")
    return proc, int(match.group(1))


def print_table(label, results, elapsed):
    print(f":: conformance: {label}")
    print(f"   {'case':<8} {'verdict':<13} {'close':<22} {'ms':>6}  description")
    for r in results:
        close = r["close_verdict"]
        if r["remote_close_code"] is not None:
            close += f" ({r['remote_close_code']})"
        line = f"   {r['id']:<8} {r['verdict']:<13} {close:<22} {r['duration_ms']:>6}  {r['description']}"
        if r["verdict"] == fc.FAILED:
            line += f"  -- {r['result']}"
            if r["notes"]:
                line += " " + "; ".join(r["notes"][:2])
        print(line)
    print(summary_line(label, results, elapsed))


def summary_line(label, results, elapsed):
    counts = {v: 0 for v in fc.VERDICTS}
    close_counts = {}
    for r in results:
        counts[r["verdict"]] = counts.get(r["verdict"], 0) + 1
        close_counts[r["close_verdict"]] = close_counts.get(r["close_verdict"], 0) + 1
    verdicts = ", ".join(f"{v} {n}" for v, n in counts.items())
    closes = ", ".join(f"{v} {close_counts[v]}" for v in fc.CLOSE_VERDICTS if v in close_counts)
    return f":: summary {label}: {len(results)} cases: {verdicts}; close: {closes}; {elapsed:.1f} s"


def select_cases(patterns, max_size, max_wait):
    everything = case_table.all_cases(max_size, max_wait)
    if not patterns:
        return everything
    globs = [p.strip() for p in patterns.split(",") if p.strip()]
    return [c for c in everything if any(fnmatch.fnmatchcase(c.id, g) for g in globs)]


def parse_args(argv):
    parser = argparse.ArgumentParser(description="RFC 6455 conformance cases (fuzzing client, sections 1-7, 9).")
    parser.add_argument("--target", choices=("echo", "relay"), default="echo",
                        help="echo: the python echo server; relay: the relay with an echo client in it")
    parser.add_argument("--url", help="run against this ws:// server instead of starting a target")
    parser.add_argument("--relay-bin", default=os.environ.get("POLYRELAY_BIN", "build/polyrelay"),
                        help="relay binary (default: $POLYRELAY_BIN or build/polyrelay)")
    parser.add_argument("--relay-args", default="", help="extra relay arguments, e.g. '-L 65507'")
    parser.add_argument("--cases", default="", help="comma-separated globs of case ids, e.g. '1.*,6.4.*'")
    parser.add_argument("--json", help="write the per-case results to this file")
    parser.add_argument("--jobs", type=int, default=4, help="cases run at once (default 4)")
    parser.add_argument("--max-size", type=int, default=2**20,
                        help="largest section 9 message in bytes (default 1 MiB)")
    parser.add_argument("--max-wait", type=float, default=10.0,
                        help="longest section 9 wait for an echo in seconds (default 10)")
    parser.add_argument("--strict-close", action="store_true",
                        help="also fail on a FAILED or UNCLEAN close verdict")
    parser.add_argument("--label", help="name of this run in the table and summary")
    return parser.parse_args(argv)


async def main(argv):
    args = parse_args(argv)
    selected = select_cases(args.cases, args.max_size, args.max_wait)
    if not selected:
        print(f"!! no case matches {args.cases!r}", file=sys.stderr)
        return 2
    # Every case sets its own timers; this only cuts a connection that a peer holds open
    # forever after they have all fired.
    deadline = max(30.0, args.max_wait + 15.0)
    server = None
    temp_dir = None
    if args.url:
        url = urlparse(args.url)
        target = {"kind": "url", "host": url.hostname, "port": url.port or 80, "path": url.path or "/"}
        label = args.label or args.url
    elif args.target == "echo":
        try:
            server, port = start_echo_server()
        except SetupError as exc:
            print(f"!! {exc}", file=sys.stderr)
            return 2
        target = {"kind": "url", "host": "127.0.0.1", "port": port, "path": "/"}
        label = args.label or "echo server"
    else:
        binary = shutil.which(args.relay_bin) or args.relay_bin
        if not os.access(binary, os.X_OK):
            print(f"!! relay binary {binary} is missing or not executable", file=sys.stderr)
            return 2
        temp_dir = tempfile.mkdtemp(prefix="polyrelay-conformance-")
        target = {"kind": "relay", "binary": os.path.abspath(binary), "args": shlex.split(args.relay_args),
                  "dir": temp_dir}
        label = args.label or ("relay " + args.relay_args).strip()
    if target["kind"] == "relay":
        # A relay that cannot start or take a client is a broken setup, not 300 failed cases.
        probe = RelayRoom(target["binary"], target["args"], temp_dir)
        try:
            await probe.open()
        except (SetupError, OSError, asyncio.TimeoutError, websockets.WebSocketException) as exc:
            print(f"!! relay did not start: {exc}", file=sys.stderr)
            await probe.close([])
            shutil.rmtree(temp_dir, ignore_errors=True)
            return 2
        await probe.close([])
    started = time.monotonic()
    try:
        results = await run_all(selected, target, args.jobs, deadline)
    finally:
        if server is not None:
            server.terminate()
            server.wait(5)
        if temp_dir is not None:
            shutil.rmtree(temp_dir, ignore_errors=True)
    elapsed = time.monotonic() - started
    print_table(label, results, elapsed)
    if args.json:
        Path(args.json).write_text(json.dumps({"target": label, "elapsed_s": round(elapsed, 1), "cases": results},
                                              indent=1))
    failed = any(r["verdict"] == fc.FAILED for r in results)
    if args.strict_close:
        failed = failed or any(r["close_verdict"] in (fc.FAILED, fc.UNCLEAN) for r in results)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1:])))
