#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once in a normal build and
# once built with AddressSanitizer and UndefinedBehaviorSanitizer; between them a Release build
# and each fuzz target for a few seconds. Fails on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# A user's Release build (-O3) must build too: GCC warns differently there.
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUORVEL_WERROR=ON -DQUORVEL_BUILD_BENCH=OFF
cmake --build build-release -j"$jobs"

# Every parser of outside input under libFuzzer for a few seconds each (clang, ASan and UBSan).
tests/fuzz/run-fuzz.sh 8 build-fuzz

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_BENCH=OFF
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
