#!/usr/bin/env bash
# Builds the DNS parser's libFuzzer target with clang (ASan and UBSan) and runs it for a
# bounded time: run-fuzz.sh [seconds] [build folder]. Fails on any crash or sanitizer report.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-10}"
out="${2:-$root/build-fuzz}"
mkdir -p "$out/corpus"
srcs=("$root"/src/platform/*.cpp "$root"/src/common/*.cpp "$root"/src/discovery/*.cpp)
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DQUORVEL_PAIRING_PIN='"3939"' -I"$root/src" "${srcs[@]}" "$root/tests/fuzz/dns_fuzz.cpp" \
  -o "$out/dns_fuzz" -lpthread -lrt -lcrypto
"$out/dns_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
  -dict="$root/tests/fuzz/dns.dict" "$out/corpus" "$root/tests/fuzz/dns_seeds"
