#!/usr/bin/env bash
# Builds everything and runs every test, then the Windows leg (scripts/test-windows.sh:
# the cross-built programs and tests under Wine). Exit status is non-zero when any test
# fails. KARBEX_SKIP_WINDOWS=1 leaves the Windows leg out, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh "$@"
BUILD_DIR=${BUILD_DIR:-build}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j2
if [ "${KARBEX_SKIP_WINDOWS:-}" = "1" ]; then
  echo "Windows leg skipped (KARBEX_SKIP_WINDOWS=1)" >&2
else
  bash scripts/test-windows.sh
fi
