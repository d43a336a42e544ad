#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Karbex need,
# only when some are missing. Run as root (or with sudo available).
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  googletest libgtest-dev libgmock-dev
  qt6-base-dev libsodium-dev libcli11-dev libx11-dev libsqlite3-dev
  xvfb xauth xdotool x11-utils jwm fonts-wqy-microhei imagemagick
  python3 scdoc dpkg-dev bash-completion
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
