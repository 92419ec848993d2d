#!/usr/bin/env bash
# Installs what is missing, builds Quorvel and starts it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF
cmake --build build -j"$(nproc)" --target quorvel quorvel-shared
# The PTP grandmaster sends from ports 319/320, below 1024: the built programs may bind them
# without running as root. Without the capability the program still runs, with NTP timing only.
if ! setcap cap_net_bind_service=+ep build/quorvel || ! setcap cap_net_bind_service=+ep build/quorvel-shared; then
  echo "setcap failed: receivers that need PTP timing will not play unless quorvel runs as root" >&2
fi
exec build/quorvel "$@"
