#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing that is already there:
# Debian development packages, the project's virtual environment, and the Python
# packages of the requirement files given as arguments.
#
# PYTHON is the interpreter to install into, VENV (when not empty) the virtual
# environment to make for it first, with $PYTHON3 -m venv. The Makefile sets all
# three; run by hand, the active virtual environment is used, else ./.venv.
# Nothing is installed into an interpreter that is not a virtual environment
# unless PYTHON names it.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON3=${PYTHON3:-python3}
if [ -z "${PYTHON:-}" ]; then
  if [ -n "${VIRTUAL_ENV:-}" ]; then
    PYTHON="$VIRTUAL_ENV/bin/python" VENV=""
  else
    VENV="$PWD/.venv" PYTHON="$PWD/.venv/bin/python"
  fi
fi
VENV=${VENV:-}

DEB_PACKAGES=(g++ make libeigen3-dev libpcg-cpp-dev libgtest-dev libtbb-dev)
# Debian's own python3 makes virtual environments only with python3-venv, and
# builds extension modules only with the headers of python3-dev.
base=$PYTHON
if [ -n "$VENV" ] && [ ! -x "$VENV/bin/python" ]; then base=$PYTHON3; fi
base_path=$(command -v "$base" || true)
if [ -n "$base_path" ] && [[ "$(readlink -f "$base_path")" == /usr/bin/* ]]; then
  DEB_PACKAGES+=(python3-dev)
  if [ -n "$VENV" ]; then DEB_PACKAGES+=(python3-venv); fi
fi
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

if [ -n "$VENV" ] && [ ! -x "$VENV/bin/python" ]; then
  echo "setup: making the virtual environment $VENV with $base_path"
  "$PYTHON3" -m venv "$VENV"
fi
if [ ! -x "$PYTHON" ] && ! command -v "$PYTHON" >/dev/null; then
  echo "setup: no Python interpreter at $PYTHON" >&2
  exit 1
fi

(($#)) || exit 0
# One stamp per interpreter and content of the requirement files: unchanged, pip
# is not asked again.
key=$(cat "$@" | "$PYTHON" -c 'import hashlib, sys; print(hashlib.sha1((sys.prefix + sys.version).encode() + sys.stdin.buffer.read()).hexdigest()[:16])')
stamp="build/.requirements-$key"
if [ ! -e "$stamp" ]; then
  reqs=()
  for req in "$@"; do reqs+=(-r "$req"); done
  echo "setup: installing the Python packages of $* into $("$PYTHON" -c 'import sys; print(sys.prefix)')"
  "$PYTHON" -m pip install -q --disable-pip-version-check "${reqs[@]}"
  mkdir -p build && touch "$stamp"
fi
