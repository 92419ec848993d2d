#!/usr/bin/env bash
# Builds every libFuzzer target of tests/fuzz with clang (ASan and UBSan) and runs each for a
# bounded time: run-fuzz.sh [seconds] [build folder]. Fails on any crash or sanitizer report.
# A target NAME_fuzz may have a dictionary NAME.dict and seed inputs in NAME_seeds/. Longer runs
# find more: run-fuzz.sh 600 keeps each target's corpus in the build folder for the next run.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-10}"
out="${2:-$root/build-fuzz}"
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON -DQUORVEL_FUZZ=ON \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF >/dev/null
for src in "$root"/tests/fuzz/*_fuzz.cpp; do
  name="$(basename "$src" .cpp)"
  base="${name%_fuzz}"
  cmake --build "$out" -j"$(nproc)" --target "$name"
  corpus="$out/corpus-$name"
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1)
  [ -f "$root/tests/fuzz/$base.dict" ] && args+=(-dict="$root/tests/fuzz/$base.dict")
  seeds=()
  [ -d "$root/tests/fuzz/${base}_seeds" ] && seeds+=("$root/tests/fuzz/${base}_seeds")
  "$out/tests/fuzz/$name" "${args[@]}" "$corpus" "${seeds[@]}"
done
