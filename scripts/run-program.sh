#!/usr/bin/env bash
# Installs what is missing, builds Quorvel and starts it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF
cmake --build build -j"$(nproc)" --target quorvel quorvel-shared
exec build/quorvel "$@"
