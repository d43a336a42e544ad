#!/usr/bin/env bash
# Installs the Debian 12 packages that Karbex needs, by purpose, only when some are missing.
# Run as root (or with sudo available).
#
#   bash scripts/install-deps.sh [GROUP...]
#
#   build     building and running karbex, karbexconv and dbprep (what the demo needs)
#   test      the tests: GoogleTest, the X server the window's tests draw on, the headless
#             browser, the man pages and the Debian package with lintian
#   fuzz      clang with libFuzzer and the sanitizers' runtimes for tests/fuzz; without
#             them the fuzz targets run as plain corpus drivers
#   windows   the Windows leg: mingw-w64, Wine, NSIS, and a deb-src line for libsodium
#   bench     (or --bench) what bench/http measures against: wrk and nginx
#
# Without a group: build, test, fuzz and windows, everything but bench.
set -euo pipefail

group_build=(
  build-essential cmake ninja-build ccache pkg-config
  qt6-base-dev libsodium-dev libcli11-dev libx11-dev
  # karbex http: Boost.Beast over Boost.Asio and xxHash, both used as headers alone.
  libboost-dev libxxhash-dev
  # The demo's site and the completion and man pages' options are made with it.
  python3
)
group_test=(
  googletest libgtest-dev libgmock-dev libsqlite3-dev
  xvfb xauth xdotool x11-utils jwm fonts-wqy-microhei imagemagick
  scdoc dpkg-dev bash-completion
  # The package test: lintian judges the built package.
  lintian
  # bench_store counts system calls per document with it.
  strace
  # The status page of karbex http, drawn by a headless browser in its test.
  chromium
)
group_fuzz=(clang libclang-rt-14-dev)
# Cross-compilers (posix threads), Wine to run the x86_64 tests, the tools that cross-build
# libsodium from Debian's source package, the NSIS installer.
group_windows=(
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64
  autoconf automake libtool nsis
)
# Only the benchmark asks for these; nothing else runs them.
group_bench=(wrk nginx-light)

groups=()
for arg in "$@"; do
  case "$arg" in
    build | test | fuzz | windows | bench) groups+=("$arg") ;;
    --bench) groups+=(bench) ;;
    -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install-deps.sh: unknown group '$arg' (build, test, fuzz, windows, bench)" >&2; exit 2 ;;
  esac
done
# Alone, --bench used to add to everything: keep that meaning.
if [ ${#groups[@]} -eq 0 ] || [ "${groups[*]}" = bench ]; then
  groups=(build test fuzz windows "${groups[@]}")
fi

packages=()
for g in "${groups[@]}"; do
  declare -n list="group_$g"
  packages+=("${list[@]}")
  unset -n list
done

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# libsodium for Windows is built from Debian's source package (apt-get source), which
# needs a deb-src line for the same archive as the binary packages.
if [[ " ${groups[*]} " == *" windows "* ]]; then
  src_list=/etc/apt/sources.list.d/karbex-debian-src.sources
  if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: bookworm bookworm-updates" \
      "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" | $SUDO tee "$src_list" >/dev/null
    $SUDO apt-get update -qq
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing (${groups[*]}): ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The benchmark starts its own nginx on a free port; the one the package starts on port 80
# is not wanted here, when this script brought it.
if [[ " ${missing[*]} " == *" nginx-light "* ]] && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now nginx.service >/dev/null 2>&1 || true
fi
