#!/usr/bin/env bash
# Time of each way of rewriting a 1 GiB file in place (the copy and its
# swap on xfs, xfs with exchange-range and btrfs; the overwrite on ext4)
# beside dd conv=notrunc,fsync (which, like the copy path, ends with the
# bytes on disk) and dd conv=notrunc (which does not) on the same
# filesystem: medians of RUNS interleaved rounds, a sync before each run.
# Usage (as root): bench/in_place_paths.sh KEYVEIL [RUNS]   (default 5)
# Makes 3 GiB loop images under $TMPDIR in a private mount namespace.
# It prints figures; it never fails on a time.
set -euo pipefail
kv=$1
runs=${2:-5}
if [ -z "${KEYVEIL_BENCH_PRIVATE:-}" ]; then
    KEYVEIL_BENCH_PRIVATE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
d=$(mktemp -d)
trap 'umount "$d"/m-* 2>/dev/null; rm -rf "$d"' EXIT
ms() { local s e; sync; s=$(date +%s%N); "$@"; e=$(date +%s%N); echo $(((e - s) / 1000000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
head -c 1G /dev/urandom > "$d/data"
echo "| filesystem | path | keyveil (ms) | dd conv=notrunc,fsync (ms) | dd conv=notrunc (ms) | keyveil / fsync dd |"
echo "|---|---|---|---|---|---|"
for fs in ext4 xfs xfsx btrfs; do
    img=$d/$fs.img
    truncate -s 3G "$img"
    case $fs in
    ext4) mkfs.ext4 -q "$img" ;;
    xfs | xfsx) mkfs.xfs -q -m reflink=1 "$img" ;;
    btrfs) mkfs.btrfs -q "$img" >/dev/null ;;
    esac
    if [ $fs = xfsx ]; then  # the exchange-range feature, bit 0x40
        f=$(xfs_db -x -c 'sb 0' -c 'print features_incompat' "$img" | awk '{ print $3 }')
        xfs_db -x -c 'sb 0' -c "write -d features_incompat $((f | 0x40))" "$img" >/dev/null
    fi
    m=$d/m-$fs
    mkdir -p "$m" && mount -o loop "$img" "$m"
    cp "$d/data" "$m/f"
    : > "$d/kv"; : > "$d/dd-sync"; : > "$d/dd"
    for ((i = 0; i < runs; i++)); do
        ms "$kv" "$m/f" "$m/f" key >> "$d/kv"
        ms dd if="$m/f" of="$m/f" bs=1M conv=notrunc,fsync status=none >> "$d/dd-sync"
        ms dd if="$m/f" of="$m/f" bs=1M conv=notrunc status=none >> "$d/dd"
    done
    k=$(median < "$d/kv"); s=$(median < "$d/dd-sync"); b=$(median < "$d/dd")
    case $fs in
    ext4) name=ext4 path=overwrite ;;
    xfs) name=xfs path="copy, clone" ;;
    xfsx) name="xfs with exchange" path="copy, exchange" ;;
    btrfs) name=btrfs path="copy, clone" ;;
    esac
    echo "| $name | $path | $k | $s | $b | $(ratio "$k" "$s") |"
    umount "$m"
    rm -f "$img"
done
