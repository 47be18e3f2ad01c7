#!/usr/bin/env bash
# Writes a self-signed development certificate for localhost and 127.0.0.1, followed by
# its private key, into DIR/localhost.pem. For development and tests only.
set -euo pipefail
dir="${1:?usage: make-dev-cert.sh DIR [DAYS]}"
days="${2:-365}"
mkdir -p "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days "$days" -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
cat "$tmp/cert.pem" "$tmp/key.pem" > "$dir/localhost.pem"
chmod 600 "$dir/localhost.pem"
