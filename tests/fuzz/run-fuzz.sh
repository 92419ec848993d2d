#!/usr/bin/env bash
# Builds every libFuzzer target of tests/fuzz with clang (ASan and UBSan) and runs each for a
# bounded time: run-fuzz.sh [seconds] [build folder] [seconds per input]. Fails on any crash,
# sanitizer report or hang: an input that runs longer than the limit per input (default 5 s) is
# a hang, and so is a target that outlives its run by two minutes.
# A target NAME_fuzz may have a dictionary NAME.dict and seed inputs in NAME_seeds/. Longer runs
# find more: run-fuzz.sh 600 keeps each target's corpus in the build folder for the next run.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-10}"
out="${2:-$root/build-fuzz}"
per_input="${3:-5}"
# Both go into shell arithmetic below, which would evaluate anything else as an expression.
for n in "$seconds" "$per_input"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "run-fuzz: seconds must be whole numbers, not '$n'" >&2; exit 2; }
done
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON -DQUORVEL_FUZZ=ON \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF >/dev/null
failed=()
for src in "$root"/tests/fuzz/*_fuzz.cpp; do
  name="$(basename "$src" .cpp)"
  base="${name%_fuzz}"
  cmake --build "$out" -j"$(nproc)" --target "$name"
  corpus="$out/corpus-$name"
  mkdir -p "$corpus"
  # Crashing and hanging inputs are kept beside the corpus (crash-*, timeout-*), not in the caller's folder.
  args=(-max_total_time="$seconds" -timeout="$per_input" -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1
    -artifact_prefix="$out/$name-")
  [ -f "$root/tests/fuzz/$base.dict" ] && args+=(-dict="$root/tests/fuzz/$base.dict")
  seeds=()
  [ -d "$root/tests/fuzz/${base}_seeds" ] && seeds+=("$root/tests/fuzz/${base}_seeds")
  # libFuzzer ends a slow input itself (exit 70); the outer limit catches a target that cannot.
  status=0
  timeout --kill-after=10 "$((seconds + per_input + 120))" \
    "$out/tests/fuzz/$name" "${args[@]}" "$corpus" "${seeds[@]}" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "run-fuzz: $name failed with status $status (a crash, a sanitizer report, or a hang: an input over" \
      "${per_input} s or no end); its input, when libFuzzer kept one, is $out/$name-*" >&2
    failed+=("$name")
  fi
done
if [ "${#failed[@]}" -ne 0 ]; then
  echo "run-fuzz: ${#failed[@]} target(s) failed: ${failed[*]}" >&2
  exit 1
fi
echo "run-fuzz: every target ran ${seconds} s without a crash, a report or a hang"
