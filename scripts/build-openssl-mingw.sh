#!/usr/bin/env bash
# Cross-builds OpenSSL for 64-bit Windows (MinGW-w64, static, no tests) from Debian's
# openssl source package, into a cache directory outside the work tree that later builds
# on this machine reuse. Prints the install prefix (for OPENSSL_ROOT_DIR) as its last line.
#
#   scripts/build-openssl-mingw.sh [CACHE_ROOT]     default /var/cache/polyrelay
#
# The version follows the host's libssl-dev where its source can be fetched, so that the
# Windows and the Linux build use the same OpenSSL. Only the libraries and the headers are built and installed (about three
# minutes on two cores). A prefix is complete once its .complete marker exists; a build
# that was cut short is started again from scratch. POLYRELAY_CACHE moves the cache.
set -euo pipefail

cache_root="${1:-${POLYRELAY_CACHE:-/var/cache/polyrelay}}"
cross=x86_64-w64-mingw32
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
log() { echo ":: $*" >&2; }

# Any complete earlier build is reused; the newest when there are several.
reuse=$(ls -d "$cache_root"/openssl-mingw64-*/.complete 2>/dev/null | sort -V | tail -n 1 || true)
if [ -n "$reuse" ] && [ -f "$(dirname "$reuse")/lib/libssl.a" ]; then
    prefix=$(dirname "$reuse")
    log "OpenSSL for Windows: reusing $prefix"
    echo "$prefix"
    exit 0
fi

command -v "$cross-gcc" >/dev/null 2>&1 || {
    log "installing the MinGW-w64 cross compiler"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        g++-mingw-w64-x86-64 >&2
}
command -v dpkg-source >/dev/null 2>&1 || {
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        dpkg-dev >&2
}

# apt-get source needs deb-src entries for the suites the binary packages come from.
if ! grep -rqs '^\(Types:.*deb-src\|deb-src \)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    log "adding deb-src entries beside the deb ones"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            $sudo tee /etc/apt/sources.list.d/polyrelay-deb-src.sources >/dev/null
    fi
    if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
        grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
            $sudo tee /etc/apt/sources.list.d/polyrelay-deb-src.list >/dev/null
    fi
    $sudo apt-get update -qq
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt's download user writes here
cd "$work"
# The host's own version first, so that both builds use the same OpenSSL; then the
# others the archive lists, newest first (a security update's binaries can be published
# before its source is reachable from this mirror).
host_version=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || true)
versions=$( (echo "$host_version"; apt-cache showsrc openssl 2>/dev/null |
             awk '/^Version:/ {print $2}' | sort -rV) | awk 'NF && !seen[$0]++')
fetched=""
for v in $versions; do
    log "fetching the openssl source package $v"
    if apt-get source -qq "openssl=$v" >&2; then
        fetched=$v
        break
    fi
    rm -rf ./openssl*
done
[ -n "$fetched" ] || { log "no openssl source package could be fetched"; exit 1; }
src=$(find . -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
[ -n "$src" ] || { log "apt-get source openssl gave no source tree"; exit 1; }
upstream=${fetched%%-*}
upstream=${upstream#*:}
prefix="$cache_root/openssl-mingw64-$upstream"
[ "$fetched" = "$host_version" ] ||
    log "note: Linux links OpenSSL ${host_version:-?}, the Windows build gets $fetched"

$sudo mkdir -p "$cache_root"
$sudo rm -rf "$prefix"
cd "$src"
log "configuring OpenSSL $upstream for mingw64 into $prefix"
./Configure mingw64 no-shared no-tests --cross-compile-prefix="$cross-" \
    --prefix="$prefix" --libdir=lib >&2
log "building the libraries"
make -j"$(nproc)" build_libs >&2
$sudo make install_dev >&2
$sudo touch "$prefix/.complete"
log "OpenSSL for Windows installed in $prefix"
echo "$prefix"
