#!/usr/bin/env bash
# Prints the instructions executed per 33-byte hex dump (hexdump and the
# stdio calls it makes), measured with callgrind over a fixed number of dumps.
# Usage: bench/count_instructions.sh [BUILD_DIR]   (default: build beside bench/)
set -euo pipefail

build_dir=${1:-$(dirname "$0")/../build}
bench="$build_dir/bench/hexdump_bench"
if [[ ! -x $bench ]]; then
    echo "no $bench: configure with Google Benchmark and build target hexdump_bench" >&2
    exit 1
fi
command -v valgrind >/dev/null || { echo "valgrind not found" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Only instructions inside hexdump (callees included) are collected.
valgrind --tool=callgrind --toggle-collect=hexdump \
    --callgrind-out-file="$work/callgrind.out" \
    "$bench" --benchmark_filter='^BM_Hexdump33_counted' \
    --benchmark_format=json --benchmark_out="$work/result.json" \
    >/dev/null 2>"$work/valgrind.log" || { cat "$work/valgrind.log" >&2; exit 1; }

instructions=$(awk '/^(summary|totals):/ { print $2; exit }' "$work/callgrind.out")
dumps=$(grep -m1 '"iterations"' "$work/result.json" | tr -dc '0-9')
if [[ -z $instructions || -z $dumps || $dumps -eq 0 ]]; then
    echo "could not read the callgrind totals or the iteration count" >&2
    exit 1
fi
echo "$(( (instructions + dumps / 2) / dumps )) instructions per 33-byte hexdump ($instructions over $dumps dumps)"
