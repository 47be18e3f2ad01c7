#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing
# (clang-tidy for scripts/tidy.sh, prometheus for promtool, which checks the /metrics text).
# The last line is the package's: dpkg-shlibdeps (dpkg-dev, file), the man page tool, the package
# checks (lintian, man, systemd-analyze).
# Safe to run again: with everything present it only checks.
set -euo pipefail

packages=(g++ cmake make pkg-config libssl-dev openssl libgtest-dev
          python3 python3-pytest python3-websockets chromium chromium-driver
          netcat-openbsd iproute2 libnats-dev nats-server python3-cryptography clang-tidy prometheus
          dpkg-dev file go-md2man lintian man-db systemd)
# Node.js may come from elsewhere than Debian; install Debian's only when there is none.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo ":: installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' Node packages (playwright-core drives the system Chromium; ws).
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -d "$root/tests/browser/node_modules/playwright-core" ] ||
   [ "$root/tests/browser/package-lock.json" -nt "$root/tests/browser/node_modules" ]; then
    (cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
