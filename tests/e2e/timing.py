"""The one factor every time limit of the end-to-end tests scales by.

POLYRELAY_TIME_SCALE is the whole factor: scripts/sanitizers.sh sets 3, as sanitized
builds run several times slower, and a machine known to be loaded may ask for more.
Unset, a sanitized binary still gets 3, so a run by hand behaves as that script's. Only
limits scale: how long the relay itself waits (its detection and send time-outs) and the
minimum a test expects it to wait stay as they are.
"""

import os
from pathlib import Path


def _sanitized(path):
    try:
        data = Path(path).read_bytes()
    except OSError:
        return False
    return b"__tsan_init" in data or b"__asan_init" in data


TIME_SCALE = float(os.environ.get("POLYRELAY_TIME_SCALE")
                   or (3.0 if _sanitized(os.environ.get("POLYRELAY_BIN", "")) else 1.0))


def scaled(seconds):
    """A time limit of seconds on an unloaded machine, stretched for this run."""
    return seconds * TIME_SCALE
