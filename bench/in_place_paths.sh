#!/usr/bin/env bash
# Time of each way of rewriting a 1 GiB file in place (the clone on xfs and
# btrfs, the overwrite on ext4) beside dd conv=notrunc on the same
# filesystem: medians of PAIRS interleaved runs, a sync before each.
# Usage (as root): bench/in_place_paths.sh KEYVEIL [PAIRS]   (default 5)
# Makes 3 GiB loop images under $TMPDIR in a private mount namespace.
# It prints figures; it never fails on a time.
set -euo pipefail
kv=$1
pairs=${2:-5}
if [ -z "${KEYVEIL_BENCH_PRIVATE:-}" ]; then
    KEYVEIL_BENCH_PRIVATE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
d=$(mktemp -d)
trap 'umount "$d"/m-* 2>/dev/null; rm -rf "$d"' EXIT
ms() { local s e; sync; s=$(date +%s%N); "$@"; e=$(date +%s%N); echo $(((e - s) / 1000000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
head -c 1G /dev/urandom > "$d/data"
echo "| filesystem | path | keyveil (ms) | dd conv=notrunc (ms) | ratio |"
echo "|---|---|---|---|---|"
for fs in ext4 xfs btrfs; do
    truncate -s 3G "$d/$fs.img"
    case $fs in
    ext4) mkfs.ext4 -q "$d/$fs.img" ;;
    xfs) mkfs.xfs -q -m reflink=1 "$d/$fs.img" ;;
    btrfs) mkfs.btrfs -q "$d/$fs.img" >/dev/null ;;
    esac
    m=$d/m-$fs
    mkdir -p "$m" && mount -o loop "$d/$fs.img" "$m"
    cp "$d/data" "$m/f"
    : > "$d/kv"; : > "$d/dd"
    for ((i = 0; i < pairs; i++)); do
        ms "$kv" "$m/f" "$m/f" key >> "$d/kv"
        ms dd if="$m/f" of="$m/f" bs=1M conv=notrunc status=none >> "$d/dd"
    done
    k=$(median < "$d/kv"); b=$(median < "$d/dd")
    path=$([ $fs = ext4 ] && echo overwrite || echo clone)
    echo "| $fs | $path | $k | $b | $(awk -v a="$k" -v b="$b" 'BEGIN { printf "%.2f", a / b }') |"
    umount "$m"
done
