#!/usr/bin/env bash
# Cross-builds libsodium as a static library for a mingw-w64 target from Debian's own
# source package (never committed: it is fetched with apt-get source into the build tree).
#   cross-build-libsodium.sh <triple> <work folder> <install prefix>
# The install prefix holds include/ and lib/libsodium.a when this succeeds; a stamp file
# there lets the caller skip the whole build the next time.
set -euo pipefail
triple=$1 work=$2 prefix=$3
mkdir -p "$work" "$prefix"
work=$(cd "$work" && pwd)
cd "$work"
if ! ls libsodium_*.dsc >/dev/null 2>&1; then
  # apt-get source needs a deb-src line (scripts/install-deps.sh adds it) and, run as
  # root, fetches as root into a folder the _apt user may not read: allowed here.
  apt-get source --download-only libsodium >download.log 2>&1 || {
    cat download.log >&2
    echo "apt-get source libsodium failed: is there a deb-src line? (bash scripts/install-deps.sh)" >&2
    exit 1
  }
fi
rm -rf src
dpkg-source --no-check -x libsodium_*.dsc src >unpack.log 2>&1
cd src
autoreconf -fi >../autoreconf.log 2>&1
cc="$triple-gcc-posix"
command -v ccache >/dev/null && cc="ccache $cc"
# --disable-ssp: mingw's stack protector wants libssp as a DLL, which a lone .exe lacks.
CC="$cc" ./configure --host="$triple" --disable-shared --enable-static --disable-ssp \
  --prefix="$prefix" >../configure.log 2>&1 || { tail -40 ../configure.log >&2; exit 1; }
make -j"${KARBEX_DEPS_JOBS:-$(nproc)}" >../make.log 2>&1 || { tail -40 ../make.log >&2; exit 1; }
make install >../install.log 2>&1
touch "$prefix/.built"
