#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Karbex need,
# only when some are missing. Run as root (or with sudo available).
# clang with libclang-rt-14-dev (libFuzzer and the sanitizers' runtimes) builds the fuzz
# targets under tests/fuzz; without them those run as plain corpus drivers.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  googletest libgtest-dev libgmock-dev
  qt6-base-dev libsodium-dev libcli11-dev libx11-dev libsqlite3-dev
  # karbex http: Boost.Beast over Boost.Asio and xxHash, both used as headers alone.
  libboost-dev libxxhash-dev
  xvfb xauth xdotool x11-utils jwm fonts-wqy-microhei imagemagick
  python3 scdoc dpkg-dev bash-completion
  clang libclang-rt-14-dev
  # bench_store counts system calls per document with it.
  strace
  # The status page of karbex http, drawn by a headless browser in its test.
  chromium
  # The Windows leg: cross-compilers (posix threads), Wine to run the x86_64 tests, the
  # tools that cross-build libsodium from Debian's source package, the NSIS installer.
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64
  autoconf automake libtool nsis
)

# --bench adds what bench/http measures against: the load generator and the web server.
# Only the benchmark asks for them; nothing else runs them.
if [ "${1:-}" = "--bench" ]; then
  packages+=(wrk nginx-light)
fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# libsodium for Windows is built from Debian's source package (apt-get source), which
# needs a deb-src line for the same archive as the binary packages.
src_list=/etc/apt/sources.list.d/karbex-debian-src.sources
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: bookworm bookworm-updates" \
    "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" | $SUDO tee "$src_list" >/dev/null
  $SUDO apt-get update -qq
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The benchmark starts its own nginx on a free port; the one the package starts on port 80
# is not wanted here, when this script brought it.
if [[ " ${missing[*]} " == *" nginx-light "* ]] && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now nginx.service >/dev/null 2>&1 || true
fi
