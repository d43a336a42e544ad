#!/usr/bin/env bash
# The main job on a demo site. Builds first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build/bin/karbex --help
