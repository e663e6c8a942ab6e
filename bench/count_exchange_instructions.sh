#!/usr/bin/env bash
# Prints the instructions executed per state query ("ir_state") through
# libnorba against the virtual receiver, measured with callgrind over a fixed
# number of exchanges, and fails when the library's own share exceeds the
# budget. The library's share is everything inside nb_get_state (hex dumps
# and the C library included) except the virtual receiver's hid_write and
# hid_read_timeout, which stand in for the device.
# Usage: bench/count_exchange_instructions.sh [BUILD_DIR]   (default: build beside bench/)
set -euo pipefail

budget=20000
build_dir=${1:-$(dirname "$0")/../build}
bench="$build_dir/bench/open_exchange_bench"
if [[ ! -x $bench ]]; then
    echo "no $bench: configure with Google Benchmark and build target open_exchange_bench" >&2
    exit 1
fi
command -v valgrind >/dev/null || { echo "valgrind not found" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count NAME FILTER TOGGLE...: instructions per exchange of one benchmark,
# collected only between the toggles.
count() {
    local name=$1 filter=$2
    shift 2
    local toggles=()
    for t in "$@"; do toggles+=("--toggle-collect=$t"); done
    valgrind --tool=callgrind "${toggles[@]}" --callgrind-out-file="$work/$name.out" \
        "$bench" --no_allocation_check --benchmark_filter="$filter" \
        --benchmark_format=json --benchmark_out="$work/$name.json" \
        >/dev/null 2>"$work/$name.log" || { cat "$work/$name.log" >&2; exit 1; }
    local instructions exchanges
    instructions=$(awk '/^(summary|totals):/ { print $2; exit }' "$work/$name.out")
    exchanges=$(grep -m1 '"iterations"' "$work/$name.json" | tr -dc '0-9')
    if [[ -z $instructions || -z $exchanges || $exchanges -eq 0 ]]; then
        echo "could not read the callgrind totals or the iteration count" >&2
        exit 1
    fi
    echo $(( (instructions + exchanges / 2) / exchanges ))
}

own=$(count own '^BM_LibraryStateQuery_counted' nb_get_state hid_write hid_read_timeout)
whole=$(count whole '^BM_LibraryStateQuery_counted' nb_get_state)
raw=$(count raw '^BM_RawHidapiStateQuery_counted' raw_state_query)
# The allocation check runs without valgrind and without benchmarks.
allocations=$("$bench" --benchmark_filter='^$' 2>&1 >/dev/null | grep "allocations per exchange") ||
    { echo "the exchange allocates in libnorba" >&2; exit 1; }

echo "libnorba's own instructions per exchange:        $own (budget $budget)"
echo "whole exchange through libnorba (with receiver): $whole"
echo "same exchange on raw hidapi calls:               $raw"
echo "$allocations"
if (( own > budget )); then
    echo "over budget" >&2
    exit 1
fi
