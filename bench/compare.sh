#!/usr/bin/env bash
# Measures keyveil beside `dd bs=1M` (the same read and write calls, no
# transform) and beside the whole-file, byte-at-a-time design, on a 1 GiB
# random file in the page cache, and prints one table row per key length.
#
# Then, with a 7-byte key, the same two runs with and without a sync before
# each, on all cores and pinned to two (taskset -c 0,1); and the per-run cost
# on 0-, 1- and 4096-byte files (bench/startup.py).
#
# Usage: bench/compare.sh [PAIRS [BEFORE]]
#   PAIRS interleaved runs per figure (default 9)
#   BEFORE another keyveil binary: the 7-byte-key table then also gives
#          this build beside it, interleaved, as a ratio of medians
# Needs cmake, g++, libbenchmark-dev, GNU time (Debian package time),
# python3 and util-linux's taskset.
# Writes about 3 GiB under build-bench/data (or $KEYVEIL_BENCH_DATA).
# It prints figures; it never fails on a time.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
pairs=${1:-9}
before=${2:+$(realpath "$2")}
build=$root/build-bench
data=${KEYVEIL_BENCH_DATA:-$build/data}
gib=1073741824

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEYVEIL_BENCH=ON -DKEYVEIL_TESTS=OFF >/dev/null
cmake --build "$build" --parallel >/dev/null
kv=$build/keyveil
naive=$build/bench/naive_keyveil

mkdir -p "$data"
in=$data/in
out=$data/out
inplace=$data/inplace
if [ "$(stat -c %s "$in" 2>/dev/null || echo 0)" != "$gib" ]; then
    head -c "$gib" /dev/urandom > "$in"
fi
[ "$(stat -c %s "$inplace" 2>/dev/null || echo 0)" = "$gib" ] || cp "$in" "$inplace"
cat "$in" "$inplace" > /dev/null  # into the page cache

stats=$(mktemp)
trap 'rm -f "$stats"' EXIT

# run CMD...: runs it once after a sync (so no earlier run's write-back
# lands in this one; SYNC=0 leaves that out) and prints
# "wall_ms user_s peak_kib system_s". PIN, if set, is a taskset CPU list.
run() {
    [ "${SYNC:-1}" = 0 ] || sync
    local pin=()
    [ -z "${PIN:-}" ] || pin=(taskset -c "$PIN")
    local start end
    start=$(date +%s%N)
    "${pin[@]}" /usr/bin/time -f '%U %M %S' -o "$stats" "$@"
    end=$(date +%s%N)
    printf '%s %s\n' "$(( (end - start) / 1000000 ))" "$(cat "$stats")"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
maximum() { sort -n | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# pair A_FILE B_FILE "A CMD" "B CMD" [PREP]: PAIRS interleaved runs of the
# two commands, in alternating order, each after PREP (eval'd).
pair() {
    local a_file=$1 b_file=$2 a_cmd=$3 b_cmd=$4 prep=${5:-:} i
    : > "$a_file"
    : > "$b_file"
    for ((i = 0; i < pairs; i++)); do
        if ((i % 2 == 0)); then
            eval "$prep"; eval "run $a_cmd" >> "$a_file"
            eval "$prep"; eval "run $b_cmd" >> "$b_file"
        else
            eval "$prep"; eval "run $b_cmd" >> "$b_file"
            eval "$prep"; eval "run $a_cmd" >> "$a_file"
        fi
    done
}

col() { awk -v c="$1" '{ print $c }' "$2"; }

bench_csv=$("$build/bench/apply_key_bench" --benchmark_filter='_block' --benchmark_format=csv 2>/dev/null)
bps() { printf '%s\n' "$bench_csv" | awk -F, -v n="\"$1\"" '$1 == n { print $6 }'; }
memcpy_bps=$(bps BM_memcpy_block)

echo "keyveil against dd bs=1M, 1 GiB in the page cache, medians of $pairs interleaved pairs"
echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores; $(uname -r); $(df -T "$data" | awk 'NR == 2 { print $2 }') under $data"
echo
echo "| key | in place: keyveil / dd (ms) | ratio | new OUT: keyveil / dd (ms) | ratio | whole-file design (ms) | speed-up | peak RSS (KiB) | user CPU (s/GiB) | apply_key / memcpy, one block |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for k in 1 7 64 4096 100000; do
    key=$(LC_ALL=C tr -dc 'A-Za-z0-9' < /dev/urandom | head -c "$k" || true)  # tr ends by SIGPIPE
    d=$(mktemp -d)
    pair "$d/kv_in" "$d/dd_in" '"$kv" "$inplace" "$inplace" "$key"' \
        'dd if="$inplace" of="$inplace" bs=1M conv=notrunc status=none'
    pair "$d/kv_new" "$d/dd_new" '"$kv" "$in" "$out" "$key"' \
        'dd if="$in" of="$out" bs=1M status=none' 'rm -f "$out"'
    pair "$d/kv_cmp" "$d/naive" '"$kv" "$in" "$out" "$key"' '"$naive" "$in" "$out" "$key"' 'rm -f "$out"'
    kv_in=$(col 1 "$d/kv_in" | median)
    dd_in=$(col 1 "$d/dd_in" | median)
    kv_new=$(col 1 "$d/kv_new" | median)
    dd_new=$(col 1 "$d/dd_new" | median)
    kv_cmp=$(col 1 "$d/kv_cmp" | median)
    naive_ms=$(col 1 "$d/naive" | median)
    rss=$(cat "$d/kv_in" "$d/kv_new" "$d/kv_cmp" | awk '{ print $3 }' | maximum)
    user=$(cat "$d/kv_in" "$d/kv_new" | awk '{ print $2 }' | median)
    key_bps=$(bps "BM_apply_key_block/$k")
    echo "| $k | $kv_in / $dd_in | $(ratio "$kv_in" "$dd_in") | $kv_new / $dd_new | $(ratio "$kv_new" "$dd_new") | $naive_ms | $(ratio "$naive_ms" "$kv_cmp") | $rss | $user | $(ratio "$key_bps" "$memcpy_bps") |"
    rm -rf "$d"
done
rm -f "$out"

echo
echo "Key of 7 bytes, medians of $pairs interleaved pairs; CPU is user + system of keyveil:"
echo
echo "| cores | sync before each run | in place: keyveil / dd (ms) | ratio | new OUT: keyveil / dd (ms) | ratio | peak RSS (KiB) | CPU (s/GiB) | in place: keyveil / before (ms) | ratio | new OUT: keyveil / before (ms) | ratio |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
key=abcdefg
for pin in "" 0,1; do
    for sync_each in 1 0; do
        d=$(mktemp -d)
        export PIN=$pin SYNC=$sync_each
        pair "$d/kv_in" "$d/dd_in" '"$kv" "$inplace" "$inplace" "$key"' \
            'dd if="$inplace" of="$inplace" bs=1M conv=notrunc status=none'
        pair "$d/kv_new" "$d/dd_new" '"$kv" "$in" "$out" "$key"' \
            'dd if="$in" of="$out" bs=1M status=none' 'rm -f "$out"'
        vs="— | — | — | —"
        if [ -n "$before" ]; then
            pair "$d/kvb_in" "$d/b_in" '"$kv" "$inplace" "$inplace" "$key"' '"$before" "$inplace" "$inplace" "$key"'
            pair "$d/kvb_new" "$d/b_new" '"$kv" "$in" "$out" "$key"' '"$before" "$in" "$out" "$key"' 'rm -f "$out"'
            a=$(col 1 "$d/kvb_in" | median); b=$(col 1 "$d/b_in" | median)
            c=$(col 1 "$d/kvb_new" | median); e=$(col 1 "$d/b_new" | median)
            vs="$a / $b | $(ratio "$a" "$b") | $c / $e | $(ratio "$c" "$e")"
        fi
        unset PIN SYNC
        kv_in=$(col 1 "$d/kv_in" | median); dd_in=$(col 1 "$d/dd_in" | median)
        kv_new=$(col 1 "$d/kv_new" | median); dd_new=$(col 1 "$d/dd_new" | median)
        rss=$(cat "$d/kv_in" "$d/kv_new" | awk '{ print $3 }' | maximum)
        cpu=$(cat "$d/kv_in" "$d/kv_new" | awk '{ print $2 + $4 }' | median)
        echo "| ${pin:-all ($(nproc))} | $([ "$sync_each" = 1 ] && echo yes || echo no) | $kv_in / $dd_in | $(ratio "$kv_in" "$dd_in") | $kv_new / $dd_new | $(ratio "$kv_new" "$dd_new") | $rss | $cpu | $vs |"
        rm -rf "$d"
    done
done
rm -f "$out"

echo
echo "Per-run cost on small files, keyveil beside dd (medians of 300 interleaved pairs):"
echo
python3 "$root/bench/startup.py" "$kv" 300
