#!/usr/bin/env bash
# SIGKILL and crash trials of rewriting a file in place through a copy, many
# more than the filesystem test runs: how often the file ends old, new or
# torn (part of each), per filesystem.
# Usage (as root): bench/swap_trials.sh KEYVEIL [TRIALS] [MIB] [fragmented]
#   (defaults 40 trials of a 256 MiB file). "fragmented" first cuts the free
#   space into 64 KiB pieces, as the filesystem test does: the copy then has
#   thousands of extents and its clone takes long enough to be hit.
#  - SIGKILL: once the tool's copy is complete (its unnamed file in
#    /proc/PID/fd as large as the file), after a random delay up to a little
#    more than the rest of a run takes: the write-back, the swap, the sync.
#  - crash: at a random moment of a whole run. xfs: xfs_io shutdown (what its
#    log has not written is lost). btrfs has no such call: its image lies on
#    an xfs that is shut down instead, a power cut (what the loop device had
#    not flushed is lost).
# A run that ended with status 0 must recover the new bytes: such runs that
# did not are counted as "status 0, not new".
# Makes loop images under $TMPDIR in a private mount namespace. Prints
# counts; never fails on them.
set -euo pipefail
kv=$1
trials=${2:-40}
mib=${3:-256}
layout=${4:-unfragmented}
if [ -z "${KEYVEIL_BENCH_PRIVATE:-}" ]; then
    KEYVEIL_BENCH_PRIVATE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
d=$(mktemp -d)
trap 'umount "$d"/m-* 2>/dev/null; umount "$d"/outer 2>/dev/null; rm -rf "$d"' EXIT
key='trial key'
head -c "$((mib * 1048576))" /dev/urandom > "$d/orig"
"$kv" "$d/orig" "$d/new" "$key"
now() { date +%s%N; }
state() {
    if cmp -s "$1" "$d/orig"; then echo old
    elif cmp -s "$1" "$d/new"; then echo new
    else echo torn; fi
}
# A random delay in seconds, up to NS nanoseconds.
random_delay() { awk -v ns="$1" -v seed="$RANDOM$RANDOM" 'BEGIN { srand(seed); printf "%.4f", rand() * ns / 1e9 }'; }
. "$(dirname "$0")/../tests/fs/copy_done.sh"
fresh() { rm -f "$1"; cp "$d/orig" "$1"; sync; }

# fragment MNT: leaves room for the file and its copy, in 64 KiB pieces: a
# file reserved 64 KiB at a time over twice that room (on btrfs each piece
# is an extent of its own), then every other piece given back.
fragment() {
    [ "$layout" = fragmented ] || return 0
    local avail pieces=$((mib * 16 * 5)) i
    avail=$(df --output=avail -B1M "$1" | tail -1)
    fallocate -l "$((avail - mib * 5))M" "$1/filler"
    for ((i = 0; i < pieces; i++)); do echo "falloc $((i * 64))k 64k"; done > "$d/commands"
    for ((i = 1; i < pieces; i += 2)); do echo "fpunch $((i * 64))k 64k"; done >> "$d/commands"
    xfs_io -f "$1/fragmented" < "$d/commands" >/dev/null 2>&1 || true
    sync
}

# make_xfs IMG MNT EXCHANGE(0|1) MIB
make_xfs() {
    truncate -s "${4}M" "$1"
    mkfs.xfs -q -f -m reflink=1 "$1"
    if [ "$3" = 1 ]; then
        local f
        f=$(xfs_db -x -c 'sb 0' -c 'print features_incompat' "$1" | awk '{ print $3 }')
        xfs_db -x -c 'sb 0' -c "write -d features_incompat $((f | 0x40))" "$1" >/dev/null
    fi
    mkdir -p "$2" && mount -o loop "$1" "$2"
}

declare -A count
tally() { count[$1]=$(( ${count[$1]:-0} + 1 )); }
row() {
    echo "| $1 | $2 | $trials | ${count[$1/$2/old]:-0} | ${count[$1/$2/new]:-0} | ${count[$1/$2/torn]:-0} | ${count[$1/$2/bad]:-0} |"
}

# kill_trials NAME MNT
kill_trials() {
    local f=$2/f t0 rest pid s i
    fresh "$f"
    "$kv" "$f" "$f" "$key" & pid=$!
    copy_done $pid "$f"; t0=$(now); wait $pid; rest=$(( ($(now) - t0) * 12 / 10 ))
    for ((i = 0; i < trials; i++)); do
        fresh "$f"
        "$kv" "$f" "$f" "$key" & pid=$!
        copy_done $pid "$f" && sleep "$(random_delay $rest)" && kill -KILL $pid 2>/dev/null || true
        wait $pid 2>/dev/null || true
        s=$(state "$f"); tally "$1/SIGKILL/$s"
    done
}

# crash_trials NAME MNT CRASH RECOVER: CRASH shuts the filesystem down,
# RECOVER mounts it again.
crash_trials() {
    local f=$2/f t0 whole pid rc s i
    fresh "$f"
    t0=$(now); "$kv" "$f" "$f" "$key"; whole=$(( ($(now) - t0) * 11 / 10 ))
    for ((i = 0; i < trials; i++)); do
        fresh "$f"
        "$kv" "$f" "$f" "$key" 2>/dev/null & pid=$!
        sleep "$(random_delay $whole)"
        $3
        rc=0; wait $pid || rc=$?
        $4
        s=$(state "$f"); tally "$1/crash/$s"
        if [ $rc = 0 ] && [ "$s" != new ]; then tally "$1/crash/bad"; fi
    done
}

size=$((mib * 3 + 512))
shut_down() { xfs_io -x -c shutdown "$m"; }
mount_again() { umount "$m" && mount -o loop "$img" "$m"; }
for x in 0 1; do
    name=$([ $x = 1 ] && echo "xfs with exchange" || echo "xfs")
    m=$d/m-xfs$x img=$d/xfs$x.img
    make_xfs "$img" "$m" $x $size
    fragment "$m"
    kill_trials "$name" "$m"
    crash_trials "$name" "$m" shut_down mount_again
    umount "$m"; rm -f "$img"
done

# btrfs on a loop device whose image lies, fully written, on an xfs.
make_xfs "$d/outer.img" "$d/outer" 0 $((size + 256))
dd if=/dev/zero of="$d/outer/btrfs.img" bs=1M count=$size conv=fsync status=none
mkfs.btrfs -q "$d/outer/btrfs.img" >/dev/null
m=$d/m-btrfs
mkdir -p "$m" && mount -o loop "$d/outer/btrfs.img" "$m"
fragment "$m"
kill_trials btrfs "$m"
power_cut() { xfs_io -x -c shutdown "$d/outer"; }
power_back() {
    umount "$m" 2>/dev/null || umount -l "$m"
    umount "$d/outer" && mount -o loop "$d/outer.img" "$d/outer" && mount -o loop "$d/outer/btrfs.img" "$m"
}
crash_trials btrfs "$m" power_cut power_back

echo "$mib MiB file, $trials trials each, $layout free space"
echo "| filesystem | event | trials | old | new | torn | status 0, not new |"
echo "|---|---|---|---|---|---|---|"
for name in xfs "xfs with exchange" btrfs; do
    row "$name" SIGKILL
    row "$name" crash
done
