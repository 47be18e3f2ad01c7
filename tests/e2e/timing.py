"""The one factor every time limit of the end-to-end tests scales by.

Sanitized builds run several times slower, so their limits stretch by 3 on their own;
POLYRELAY_TIME_SCALE multiplies every limit further, for a machine known to be loaded (a
sanitizer stage on shared cores sets it). Only limits scale: how long the relay itself
waits (its detection and send time-outs) and the minimum a test expects it to wait stay
as they are.
"""

import os
from pathlib import Path


def _sanitized(path):
    try:
        data = Path(path).read_bytes()
    except OSError:
        return False
    return b"__tsan_init" in data or b"__asan_init" in data


TIME_SCALE = (3.0 if _sanitized(os.environ.get("POLYRELAY_BIN", "")) else 1.0) * float(
    os.environ.get("POLYRELAY_TIME_SCALE", "1"))


def scaled(seconds):
    """A time limit of seconds on an unloaded machine, stretched for this run."""
    return seconds * TIME_SCALE
