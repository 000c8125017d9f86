#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing that is already there:
# Debian development packages and the Python build/test tools.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

DEB_PACKAGES=(g++ make libeigen3-dev libpcg-cpp-dev libgtest-dev)
missing=()
for pkg in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

for req in "$@"; do
  # pip only contacts the index for requirements that are not yet satisfied.
  "$PYTHON" -m pip install -q --disable-pip-version-check -r "$req"
done
