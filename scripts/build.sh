#!/usr/bin/env bash
# Installs what is missing, configures (once) and builds everything into build/.
# Extra arguments go to CMake's configure step, e.g. -DKARBEX_SANITIZE=address.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build test fuzz
BUILD_DIR=${BUILD_DIR:-build}
# Paths below the checkout count as relative for ccache, so another clone hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B "$BUILD_DIR" -G Ninja -DKARBEX_WERROR=$werror "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
