#!/usr/bin/env bash
# Builds the Debian package (make package) and checks it: contents, dependencies, lintian,
# the unit under systemd-analyze, and the unpacked binary serving a TLS client.
set -euo pipefail
cd "$(dirname "$0")/.."
make package
# Debian's python3 has pytest; a pyenv python3 earlier on PATH may not.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" -m pytest -q -p no:cacheprovider tests/package
