#!/usr/bin/env bash
# The large-file pass beside `dd bs=1M` (in place: `dd conv=notrunc`) in the
# conditions it must not lose in, one Markdown table row each:
#   quiet   1 GiB in the page cache, all cores
#   load    the same with nproc - 2 busy loops running
#   pin2    the same pinned to two cores (taskset -c 0,1), both tools
#   pin1    the same pinned to one core (taskset -c 0)
#   contend the same pinned to CPUs 0-2 (taskset -c 0-2), both tools, with a
#           busy loop pinned on each of them: every allowed core busy
#   cold    1 GiB read from the disk: its pages dropped before each run
#   owndisk 1 GiB on the filesystem that holds the build folder (the
#           machine's own disk, its own read-ahead), all caches dropped
#           before each run
#   cache   a hot file read twice, then one pass over a cold file twice as
#           large, in a memory cgroup too small for both: how much of the
#           hot file the pass pushed out, and how much of what the pass
#           left cached sits on the active list
# Times are medians of PAIRS interleaved pairs; CPU is user + system per GiB
# of IN; peak RSS is keyveil's (GNU time %M).
#
# Usage (as root): bench/conditions.sh [-n PAIRS] [-i ORDER] [-m MIB] [-r ROWS] [-b BEFORE] KEYVEIL
#   -n PAIRS  runs of each tool per figure (default 7)
#   -i ORDER  abba: each pair alternates which tool goes first (default);
#             ab: keyveil always first; none: all keyveil runs, then all dd's
#   -m MIB    the cache row's cgroup limit (default 1024); the hot file is
#             half of it, the cold file all of it
#   -r ROWS   comma-separated rows to run (default quiet,load,pin2,pin1,contend,cold,owndisk,cache)
#   -b BEFORE another keyveil binary: each row also runs KEYVEIL beside it,
#             interleaved the same way, and gives the ratio of their medians
#   -k DIR    keep each run's figures in DIR/ROW.{kv,dd}_{in,new}, one line a
#             run: wall ms, CPU s, peak KiB, status (cache row: then MiB of
#             the hot file evicted, % active, MiB cached)
# KEYVEIL is the binary to measure, so one script compares two builds.
#
# Every file lives on a fresh ext4 image on a loop device with direct I/O
# (so the image's own file is never cached) and read-ahead 128 KiB, under
# $TMPDIR (about 3.5 GiB plus 2.5 times the cgroup limit), mounted in a
# private mount namespace. Loop device, mount, cgroups and busy loops go
# away on exit, and so does the hold on handing free memory back to a
# virtual machine's host (see below). Needs util-linux (losetup, fincore,
# taskset), GNU time and coreutils; the cache row needs the cgroup v1
# memory controller.
# It prints figures; it never fails on a time.
set -euo pipefail

if [ -z "${KEYVEIL_BENCH_PRIVATE:-}" ]; then
    KEYVEIL_BENCH_PRIVATE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

usage() { sed -n '/^# Usage/,/^# KEYVEIL/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
pairs=7 order=abba limit_mib=1024 rows=quiet,load,pin2,pin1,contend,cold,owndisk,cache keep= before=
while getopts n:i:m:r:k:b: opt; do
    case $opt in
    n) pairs=$OPTARG ;;
    i) order=$OPTARG ;;
    m) limit_mib=$OPTARG ;;
    r) rows=$OPTARG ;;
    k) keep=$OPTARG ;;
    b) before=$(realpath "$OPTARG") ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# = 1 ] && [ -x "$1" ] || usage
case $order in abba | ab | none) ;; *) usage ;; esac
kv=$(realpath "$1")
key=abcdefg
mib=1048576
gib=$((1024 * mib))

work=$(mktemp -d)
m=$work/m
loop=
cg=
load_pids=()
reporting=/sys/module/page_reporting/parameters/min_free_ms
reporting_was=
hold_ms=300000  # the most the knob takes

stop_load() {
    [ ${#load_pids[@]} = 0 ] || kill "${load_pids[@]}" 2>/dev/null || true
    [ ${#load_pids[@]} = 0 ] || wait "${load_pids[@]}" 2>/dev/null || true
    load_pids=()
}
cleanup() {
    stop_load
    ! mountpoint -q "$m" || umount "$m"
    [ -z "${prime:-}" ] || ! mountpoint -q "$prime" || umount "$prime"
    [ -z "$loop" ] || ! losetup "$loop" >/dev/null 2>&1 || losetup -d "$loop" 2>/dev/null || true
    # A v1 memory cgroup can be removed once its tasks are gone; its
    # charged pages went with the unmount.
    if [ -n "$cg" ]; then
        rmdir "$cg/hot" "$cg/pass" "$cg" 2>/dev/null || true
    fi
    rm -rf "$work"
    [ -z "${own:-}" ] || rm -rf "$own"
    [ -z "$reporting_was" ] || echo "$reporting_was" > "$reporting" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# start_load: nproc - 2 busy loops, each ending by itself after 15 minutes
# should this script be killed before it can stop them.
start_load() {
    local i
    for ((i = 0; i < $(nproc) - 2; i++)); do
        timeout 900 sh -c 'while :; do :; done' &
        load_pids+=($!)
    done
}

# start_pinned_load CPU...: a busy loop pinned on each CPU.
start_pinned_load() {
    local c
    for c; do
        timeout 900 taskset -c "$c" sh -c 'while :; do :; done' &
        load_pids+=($!)
    done
}

# A virtual machine whose kernel hands free memory back to its host takes
# each such page's first touch again from the host, 3 to 5 times the cost
# of a run that writes a new file (seen for dd as much as for keyveil:
# 270-350 ms or 1100-3000 ms, by whether the last run's pages were handed
# back in the seconds between). While this script runs, only memory free
# for five minutes is handed back, and before
# each run 3 GiB of memory is touched and freed again, so that a run that
# needs more memory than the one before it freed (dd's cold copy keeps IN
# cached, keyveil's does not) finds it as ready as the other tool did.
prime=
if [ -w "$reporting" ]; then
    reporting_was=$(cat "$reporting")
    echo "$hold_ms" > "$reporting"
    prime=$work/prime
    mkdir "$prime"
    mount -t tmpfs -o size=3g keyveil-bench "$prime"
fi

# The image: big enough for in, inplace, out (1 GiB each), hot and cold.
img_mib=$((3 * 1024 + limit_mib * 5 / 2 + 1024))
truncate -s "${img_mib}M" "$work/img"
mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 "$work/img"  # no background init during runs
loop=$(losetup --direct-io=on --find --show "$work/img")
echo 128 > "/sys/block/${loop#/dev/}/queue/read_ahead_kb"
mkdir "$m"
mount "$loop" "$m"
losetup -d "$loop"  # busy, so it only detaches itself at the unmount, however this script ends

stats=$work/time
in=$m/in inplace=$m/in_place out=$m/out hot=$m/hot cold=$m/cold

has_row() { [[ ,$rows, == *,$1,* ]]; }
if has_row quiet || has_row load || has_row pin2 || has_row pin1 || has_row contend || has_row cold; then
    head -c "$gib" /dev/urandom > "$in"
    cp "$in" "$inplace"
fi

# drop FILE...: writes the files back and drops their pages, so the next
# read of them comes from the disk.
drop() {
    sync -f "$m"
    local f
    for f; do dd if="$f" iflag=nocache count=0 status=none; done
}
resident() { fincore -b -n -o RES "$1"; }

# run CMD...: one run after the image's filesystem is written back (so no
# earlier run's write-back lands in this one); prints
# "wall_ms cpu_s peak_kib status". PIN (a taskset CPU list) and CG (a memory
# cgroup directory) apply to the run when set.
run() {
    local pre=() start end status=0
    [ -z "${PIN:-}" ] || pre+=(taskset -c "$PIN")
    [ -z "${CG:-}" ] || pre+=(sh -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' "$CG")
    sync -f "$m"
    if [ -n "$prime" ]; then
        fallocate -l 3G "$prime/touched"
        rm "$prime/touched"
    fi
    start=$(date +%s%N)
    "${pre[@]}" /usr/bin/time -f '%U %S %M' -o "$stats" "$@" || status=$?
    end=$(date +%s%N)
    tail -1 "$stats" | awk -v ms=$(((end - start) / 1000000)) -v st="$status" \
        '{ printf "%d %.3f %d %d", ms, $1 + $2, $3, st }'
}

# once CMD PREP POST: PREP (eval'd), then one run of CMD (eval'd), then one
# line of the run's figures followed by POST's (eval'd).
once() {
    eval "$2"
    local figures
    figures=$(eval "run $1")
    echo "$figures $(eval "$3")"
}

# pair A_FILE B_FILE A_CMD B_CMD PREP POST: PAIRS runs of each command, in
# the order ORDER says, each line appended to its command's file.
pair() {
    local i
    : > "$1"
    : > "$2"
    if [ "$order" = none ]; then
        for ((i = 0; i < pairs; i++)); do once "$3" "$5" "$6" >> "$1"; done
        for ((i = 0; i < pairs; i++)); do once "$4" "$5" "$6" >> "$2"; done
        return
    fi
    for ((i = 0; i < pairs; i++)); do
        if [ "$order" = abba ] && ((i % 2 == 1)); then
            once "$4" "$5" "$6" >> "$2"
            once "$3" "$5" "$6" >> "$1"
        else
            once "$3" "$5" "$6" >> "$1"
            once "$4" "$5" "$6" >> "$2"
        fi
    done
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
col() { awk -v c="$1" '{ print $c }' "$2"; }
med() { col "$1" "$2" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
per_gib() { awk -v s="$1" -v n="$2" 'BEGIN { printf "%.2f", s * 1073741824 / n }'; }
load1() { cut -d' ' -f1 /proc/loadavg; }

# measure ROW LABEL IN_PLACE_FILE IN_FILE PREP POST: both modes, keyveil
# beside dd, and one table row. PREP runs before each run (after OUT is removed
# for a new OUT); POST prints extra figures per run (the cache row's).
measure() {
    local row=$1 label=$2 target=$3 src=$4 prep=$5 post=$6 d load_start size
    d=$(mktemp -d -p "$work")
    load_start=$(load1)
    size=$(stat -c %s "$src")
    pair "$d/kv_in" "$d/dd_in" '"$kv" "$target" "$target" "$key"' \
        'dd if="$target" of="$target" bs=1M conv=notrunc status=none' "$prep" "$post"
    pair "$d/kv_new" "$d/dd_new" '"$kv" "$src" "$out" "$key"' \
        'dd if="$src" of="$out" bs=1M status=none' "rm -f \"\$out\"; $prep" "$post"
    rm -f "$out"
    local failed rss cache=— active=—
    failed=$(cat "$d"/* | awk '$4 != 0' | wc -l)
    [ "$failed" = 0 ] || label="$label ($failed runs failed)"
    rss=$(cat "$d/kv_in" "$d/kv_new" | awk '{ print $3 }' | sort -n | tail -1)
    if [ -n "$post" ]; then
        cache="in place $(med 5 "$d/kv_in") / $(med 5 "$d/dd_in"); new OUT $(med 5 "$d/kv_new") / $(med 5 "$d/dd_new")"
        active="in place $(med 6 "$d/kv_in")% of $(med 7 "$d/kv_in") / $(med 6 "$d/dd_in")% of $(med 7 "$d/dd_in");"
        active="$active new OUT $(med 6 "$d/kv_new")% of $(med 7 "$d/kv_new") / $(med 6 "$d/dd_new")% of $(med 7 "$d/dd_new")"
    fi
    local vs_before=—
    if [ -n "$before" ]; then
        pair "$d/kvb_in" "$d/b_in" '"$kv" "$target" "$target" "$key"' '"$before" "$target" "$target" "$key"' \
            "$prep" "$post"
        pair "$d/kvb_new" "$d/b_new" '"$kv" "$src" "$out" "$key"' '"$before" "$src" "$out" "$key"' \
            "rm -f \"\$out\"; $prep" "$post"
        rm -f "$out"
        vs_before="in place $(ratio "$(med 1 "$d/kvb_in")" "$(med 1 "$d/b_in")") ($(med 1 "$d/kvb_in") / $(med 1 "$d/b_in")),"
        vs_before="$vs_before new OUT $(ratio "$(med 1 "$d/kvb_new")" "$(med 1 "$d/b_new")") ($(med 1 "$d/kvb_new") / $(med 1 "$d/b_new"))"
    fi
    local t
    printf '| %s |' "$label"
    for t in in new; do
        printf ' %s / %s | %s |' "$(med 1 "$d/kv_$t")" "$(med 1 "$d/dd_$t")" \
            "$(ratio "$(med 1 "$d/kv_$t")" "$(med 1 "$d/dd_$t")")"
    done
    for t in in new; do
        printf ' %s / %s |' "$(per_gib "$(med 2 "$d/kv_$t")" "$size")" "$(per_gib "$(med 2 "$d/dd_$t")" "$size")"
    done
    printf ' %s | %s | %s | %s | %s → %s |\n' "$rss" "$cache" "$active" "$vs_before" "$load_start" "$(load1)"
    if [ -n "$keep" ]; then
        mkdir -p "$keep"
        for t in kv_in dd_in kv_new dd_new; do cp "$d/$t" "$keep/$row.$t"; done
    fi
    rm -rf "$d"
}

warm() { cat "$in" "$inplace" > /dev/null; }

echo "keyveil ($kv) against dd bs=1M; in place against dd conv=notrunc; key of ${#key} bytes"
echo "medians of $pairs runs of each, order $order; ext4 on a loop device with direct I/O, read-ahead 128 KiB"
echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB; Linux $(uname -r); load average at start $(cut -d' ' -f1-3 /proc/loadavg)"
[ -z "$reporting_was" ] || echo "free memory handed back to the host after $hold_ms ms free (was $reporting_was ms) while this runs; 3 GiB touched and freed before each run"
echo
echo "| condition | in place: keyveil / dd (ms) | ratio | new OUT: keyveil / dd (ms) | ratio | CPU in place: keyveil / dd (s/GiB) | CPU new OUT: keyveil / dd (s/GiB) | keyveil peak RSS (KiB) | hot file evicted: keyveil / dd (MiB) | pass's cached pages on the active list: keyveil / dd (% of MiB) | keyveil / before: ratio (ms) | load (1 min) |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"

if has_row quiet; then
    warm
    measure quiet "warm 1 GiB, all $(nproc) cores" "$inplace" "$in" warm ''
fi
if has_row load; then
    warm
    start_load
    measure load "warm 1 GiB, $(($(nproc) - 2)) busy loops" "$inplace" "$in" warm ''
    stop_load
fi
if has_row pin2; then
    warm
    PIN=0,1 measure pin2 "warm 1 GiB, taskset -c 0,1" "$inplace" "$in" warm ''
fi
if has_row pin1; then
    warm
    PIN=0 measure pin1 "warm 1 GiB, taskset -c 0" "$inplace" "$in" warm ''
fi
if has_row contend; then
    warm
    start_pinned_load 0 1 2
    PIN=0-2 measure contend "warm 1 GiB, taskset -c 0-2, a busy loop on each" "$inplace" "$in" warm ''
    stop_load
fi
if has_row cold; then
    measure cold "cold 1 GiB" "$inplace" "$in" 'drop "$target" "$src"' ''
fi
if has_row owndisk; then
    # Beside the build folder: the machine's own disk, not the loop image.
    own=$(mktemp -d -p "$(dirname "$kv")" own-disk.XXXXXX)
    head -c "$gib" /dev/urandom > "$own/in"
    cp "$own/in" "$own/in_place"
    drop_all() { sync; echo 3 > /proc/sys/vm/drop_caches; }
    saved_out=$out
    out=$own/out
    measure owndisk "cold 1 GiB, the machine's own disk ($(df --output=source "$own" | tail -1)), all caches dropped" \
        "$own/in_place" "$own/in" drop_all ''
    out=$saved_out
    rm -rf "$own"
fi
if has_row cache; then
    cg_parent=/sys/fs/cgroup/memory$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' /proc/self/cgroup)
    if [ -d "$cg_parent" ] && mkdir "$cg_parent/keyveil-bench.$$" 2>/dev/null; then
        cg=$cg_parent/keyveil-bench.$$
        # Both children share the parent's limit, so the pass's pages in
        # "pass" press on the hot file's in "hot"; "pass" holds only what
        # the pass brought in, which its memory.stat then shows.
        echo 1 > "$cg/memory.use_hierarchy" 2>/dev/null || true
        echo $((limit_mib * mib)) > "$cg/memory.limit_in_bytes"
        mkdir "$cg/hot" "$cg/pass"
        head -c $((limit_mib * mib / 2)) /dev/urandom > "$hot"
        head -c $((limit_mib * mib)) /dev/urandom > "$cold"
        # heat: the hot file read twice from the disk (the second read puts
        # it on the active list), charged to "hot".
        heat() {
            drop "$hot" "$target" "$src"
            sh -c 'echo $$ > "$0/cgroup.procs" && exec cat "$1" "$1"' "$cg/hot" "$hot" > /dev/null
            hot_before=$(resident "$hot")
        }
        # cache_figures: MiB of the hot file gone, % of "pass"'s file pages
        # on the active list, MiB of file pages in "pass".
        cache_figures() {
            awk -v before="$hot_before" -v after="$(resident "$hot")" '
                $1 == "active_file" { a = $2 } $1 == "inactive_file" { i = $2 }
                END { printf "%d %.0f %d", (before - after) / 1048576, a + i ? 100 * a / (a + i) : 0, (a + i) / 1048576 }' \
                "$cg/pass/memory.stat"
        }
        CG=$cg/pass measure cache "page cache: hot $((limit_mib / 2)) MiB read twice, one pass over a cold $limit_mib MiB, $limit_mib MiB memory cgroup" \
            "$cold" "$cold" heat cache_figures
    else
        echo "| page cache: skipped, no cgroup v1 memory controller to make a group in |"
    fi
fi
echo
echo "load average at end $(cut -d' ' -f1-3 /proc/loadavg)"
