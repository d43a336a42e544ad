#!/usr/bin/env bash
# Cross-builds libsodium as a static library for a mingw-w64 target from Debian's own
# source package (never committed: it is fetched with apt-get source into the build tree).
#   cross-build-libsodium.sh <triple> <work folder> <install prefix>
# The install prefix holds include/ and lib/libsodium.a when this succeeds; a stamp file
# there lets the caller skip the whole build the next time. Each step's time goes to
# steps.log in the work folder and, in one line, to stderr.
set -euo pipefail
triple=$1 work=$2 prefix=$3
mkdir -p "$work" "$prefix"
work=$(cd "$work" && pwd)
cd "$work"
: >steps.log
step_start=$(date +%s)
step() {
  local now
  now=$(date +%s)
  printf '%s %d s\n' "$1" $((now - step_start)) >>"$work/steps.log"
  step_start=$now
}
if ! ls libsodium_*.dsc >/dev/null 2>&1; then
  # apt-get source needs a deb-src line (scripts/install-deps.sh adds it) and, run as
  # root, fetches as root into a folder the _apt user may not read: allowed here.
  apt-get source --download-only libsodium >download.log 2>&1 || {
    cat download.log >&2
    echo "apt-get source libsodium failed: is there a deb-src line? (bash scripts/install-deps.sh)" >&2
    exit 1
  }
fi
step download
rm -rf src
dpkg-source --no-check -x libsodium_*.dsc src >unpack.log 2>&1
step unpack
cd src
# The upstream tarball ships no configure script: it is generated here.
autoreconf -fi >../autoreconf.log 2>&1
step autoreconf
cc="$triple-gcc-posix"
command -v ccache >/dev/null && cc="ccache $cc"
# --disable-ssp: mingw's stack protector wants libssp as a DLL, which a lone .exe lacks.
# --enable-minimal: the programs use only what the minimal library keeps (sodium_init,
# the argon2i/argon2id password hashes, generichash, randombytes, memzero/memcmp); its
# header leaves the rest out, so a call of anything else fails to compile here instead
# of going unnoticed. The optimisation is libsodium's own; only the debug information
# that no one steps into is left out. A build that is thrown away needs no dependency
# tracking.
CC="$cc" CFLAGS="-O2" ./configure --host="$triple" --disable-shared --enable-static --disable-ssp \
  --enable-minimal --disable-dependency-tracking \
  --prefix="$prefix" >../configure.log 2>&1 || { tail -40 ../configure.log >&2; exit 1; }
step configure
make -j"${KARBEX_DEPS_JOBS:-$(nproc)}" >../make.log 2>&1 || { tail -40 ../make.log >&2; exit 1; }
step make
make install >../install.log 2>&1
step install
touch "$prefix/.built"
echo "libsodium for $triple: $(paste -sd, "$work/steps.log" | sed 's/,/, /g')" >&2
