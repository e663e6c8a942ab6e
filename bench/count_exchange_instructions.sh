#!/usr/bin/env bash
# Prints the instructions executed per state query ("ir_state") through
# libnorba against the virtual receiver, measured with callgrind over a fixed
# number of exchanges, and fails when the library's own share exceeds the
# budget. The library's share is everything inside nb_get_state (hex dumps
# and the C library included) except the virtual receiver's hid_write and
# hid_read_timeout, which stand in for the device.
# Usage: bench/count_exchange_instructions.sh [BUILD_DIR]   (default: build beside bench/)
set -euo pipefail

source "$(dirname "$0")/callgrind_count.sh"

budget=20000
callgrind_setup "${1:-$(dirname "$0")/../build}" open_exchange_bench

own=$(callgrind_count own '^BM_LibraryStateQuery_counted' nb_get_state hid_write hid_read_timeout -- --no_allocation_check)
whole=$(callgrind_count whole '^BM_LibraryStateQuery_counted' nb_get_state -- --no_allocation_check)
raw=$(callgrind_count raw '^BM_RawHidapiStateQuery_counted' raw_state_query -- --no_allocation_check)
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
