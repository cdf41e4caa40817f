#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine, when missing;
# with --full also what `scripts/test.sh --full` adds: clang for the fuzz
# targets, clang-format-14 for the format check, valgrind, and what the
# container run needs.
#   bash scripts/deps.sh [--full]
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libboost-dev libboost-system-dev libboost-thread-dev libboost-program-options-dev
  libboost-date-time-dev libboost-math-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  knxd knxd-tools tshark iproute2 util-linux
)
case "${1:-}" in
  "") ;;
  --full) packages+=(clang libclang-rt-14-dev clang-format-14 valgrind python3-seccomp libcap2-bin) ;;
  *) echo "usage: $0 [--full]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The knxd package starts a system service on the default ports; the tests run
# their own private knxd instead, so keep the packaged one out of the way.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet knxd 2>/dev/null; then
  systemctl stop knxd.socket knxd 2>/dev/null || true
fi
