#!/bin/sh
# Rewriting in place on real filesystems: ext4, xfs with reflink (with and
# without the exchange-range feature) and btrfs, each on a loop-mounted
# image made here, in a private mount namespace.
# Usage: filesystems.sh KEYVEIL [FAULT_PRELOAD [FS]]
#   FS: ext4, xfs, xfsx (xfs with exchange-range) or btrfs: that one's
#   cases alone (ctest runs one entry per filesystem); all of them if unset.
#   FAULT_PRELOAD: the LD_PRELOAD value that loads the tests' fault preload
#   (for the cases that fail a chosen call or raise a signal in it; they skip
#   without it).
# KEYVEIL_FAULT_POINT in the environment: the fault_point program, which
# tells those cases where their calls fall (without it they skip too).
# Exit 77 (skipped) where none of the filesystems can be made here.
#
# Layout: the helpers; then the checks, one function each (check_NAME),
# grouped by what they prove, each group with its table of rows (which
# check runs on which filesystem, or the cases one check runs); last, the
# loop over the filesystems, which makes a fresh image for each table that
# applies and runs it. A check works on $m, the image's mount point, of
# filesystem $fs, and prints its own ok or FAILED line, which names both.
set -u
kv=$1
preload=${2:-}
only=${3:-}
fault_point=${KEYVEIL_FAULT_POINT:-}
if [ -n "$preload" ] && [ -z "$fault_point" ]; then
    echo "note: KEYVEIL_FAULT_POINT is unset: the cases at a chosen call skip"
    preload=""
fi
# wanted FS: whether this run takes FS's cases.
wanted() { [ -z "$only" ] || [ "$only" = "$1" ]; }
key='fs key'

skip() { echo "SKIPPED: $*"; exit 77; }
# The kernel the tool runs as: the one KEYVEIL_KERNEL_PROFILE names, where
# it names one (KEYVEIL_PROFILED, the wrapper that fails what that kernel
# lacked, then starts it), else this one.
if [ -n "${KEYVEIL_KERNEL_PROFILE:-}" ] && [ -n "${KEYVEIL_PROFILED:-}" ]; then
    kv=$KEYVEIL_PROFILED
    kernel=$KEYVEIL_KERNEL_PROFILE
else
    kernel=$(uname -r)
fi
# kernel_from MAJOR.MINOR: true if the tool's kernel is that one or later.
kernel_from() {
    echo "$kernel $1" | awk '{ split($1, k, "."); split($2, w, "."); exit !(k[1] * 1000 + k[2] >= w[1] * 1000 + w[2]) }'
}
[ "$(id -u)" = 0 ] || skip "needs root for loop devices and mount"
command -v unshare >/dev/null 2>&1 || skip "unshare is missing (util-linux)"
if [ -z "${KEYVEIL_FS_PRIVATE:-}" ]; then
    why=$(unshare --mount --propagation private true 2>&1) ||
        skip "cannot make a private mount namespace: $why"
    KEYVEIL_FS_PRIVATE=1 exec unshare --mount --propagation private sh "$0" "$@"
fi
# Nothing here writes a file past 200 MiB: a tool that feeds a file its own
# output stops at 1 GiB (in 512-byte blocks; 2 GiB where a shell counts KiB).
ulimit -f 2097152

scratch=$(mktemp -d)
cleanup() {
    for mp in "$scratch"/fs-*; do [ -d "$mp" ] && umount "$mp" 2>/dev/null; done
    rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
ran=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
have() { command -v "$1" >/dev/null 2>&1; }

# ==== Helpers ==============================================================

# ---- Images ----------------------------------------------------------------

# make_fs TYPE MIB [OPTIONS]: a fresh TYPE filesystem of MIB MiB mounted at
# $scratch/fs-TYPE-XXXXXX (its image is that path with .img added), with
# the mount options OPTIONS besides loop; prints the mount point, or
# nothing if it cannot be made. TYPE xfsx is xfs with the
# exchange-range feature set by hand (mkfs.xfs before 6.10 cannot set it).
# (It runs in a subshell, $(make_fs ...), so each call takes a name of its
# own from mktemp rather than from a count that would not carry.)
make_fs() {
    mnt=$(mktemp -d "$scratch/fs-$1-XXXXXX") || return 1
    img=$mnt.img
    truncate -s "${2}M" "$img"
    case $1 in
    ext4) mkfs.ext4 -q "$img" ;;
    xfs) mkfs.xfs -q -m reflink=1 "$img" ;;
    xfsx) mkfs.xfs -q -m reflink=1 "$img" && set_exchange_feature "$img" ;;
    btrfs) mkfs.btrfs -q "$img" ;;
    esac >"$scratch/mkfs.log" 2>&1 || { echo "cannot make $1: $(tail -1 "$scratch/mkfs.log")" >&2; return 1; }
    mount -o "loop${3:+,$3}" "$img" "$mnt" 2>"$scratch/mount.log" || { echo "cannot mount $1: $(cat "$scratch/mount.log")" >&2; return 1; }
    echo "$mnt"
}

# The exchange-range feature is bit 0x40 of the superblock's incompatible
# features.
set_exchange_feature() {
    features=$(xfs_db -x -c 'sb 0' -c 'print features_incompat' "$1" | awk '{ print $3 }')
    xfs_db -x -c 'sb 0' -c "write -d features_incompat $((features | 0x40))" "$1"
}

# remount MNT: unmount and mount MNT's image again, which replays its log.
remount() { umount "$1" && mount -o loop "$1.img" "$1"; }

# free_kib MNT: the free space once every freed block is counted: xfs frees
# the blocks of deleted and unnamed files in the background, and a freeze
# waits for that (a sync does not).
free_kib() {
    { fsfreeze -f "$1" && fsfreeze -u "$1"; } 2>/dev/null || sync
    df --output=avail -B1K "$1" | tail -1 | tr -d ' '
}

# fill_to MNT MIB: takes space until about MIB MiB are left free.
fill_to() {
    avail=$(($(free_kib "$1") / 1024))
    [ "$avail" -gt "$2" ] && fallocate -l "$((avail - $2))M" "$1/filler"
    sync
}

# fragment_free_space MNT MIB: leaves about MIB/2 MiB free, in 64 KiB
# pieces: a file of MIB MiB reserved 64 KiB at a time (on btrfs each piece
# is an extent of its own), then every other piece given back.
fragment_free_space() {
    fill_to "$1" "$2"
    set -- "$1" "$2" 0
    commands=$scratch/fragment.xfs_io
    : > "$commands"
    while [ "$3" -lt $(($2 * 16)) ]; do
        echo "falloc $(($3 * 64))k 64k" >> "$commands"
        set -- "$1" "$2" $(($3 + 1))
    done
    awk 'NR % 2 == 0 { print "fpunch " $2 " " $3 }' "$commands" > "$commands.punch"
    cat "$commands" "$commands.punch" | xfs_io -f "$1/fragmented" >/dev/null 2>&1
    sync
}

# ---- Files and what they hold ----------------------------------------------

# random_file PATH MIB [EXTRA_BYTES]
random_file() {
    [ "$new_of" != "$1" ] || new_of=""  # what fresh made from it is stale
    head -c "$(($2 * 1048576 + ${3:-0}))" /dev/urandom > "$1" && sync
}

# fresh FILE ORIGINAL: FILE made anew from ORIGINAL, with ORIGINAL's
# transformed bytes (what FILE must hold once rewritten) in $scratch/new.
# The distinct-OUT path that makes them is tested on its own against the
# byte rule.
new_of=""
fresh() {
    rm -f "$1" && cp "$2" "$1" && sync || return 1
    [ "$new_of" = "$2" ] || { "$kv" "$2" "$scratch/new" "$key" && new_of=$2; }
}

# state FILE ORIGINAL: old, new (ORIGINAL transformed, as fresh made it) or torn.
state() {
    if cmp -s "$1" "$2"; then echo old
    elif cmp -s "$1" "$scratch/new"; then echo new
    else echo torn; fi
}

# cstate FILE: old ($scratch/corig), new ($scratch/cnew) or other.
cstate() {
    if cmp -s "$1" "$scratch/corig"; then echo old
    elif cmp -s "$1" "$scratch/cnew"; then echo new
    else echo other; fi
}

# written FILE AT: 4 KiB of the patch ($scratch/patch) written into FILE at
# KiB 4 * AT.
written() { dd if="$scratch/patch" of="$1" bs=4096 seek="$2" conv=notrunc status=none; }
# as_written AT: the original ($scratch/corig) with the patch at KiB 4 * AT,
# in $scratch/cwant.
as_written() { cp "$scratch/corig" "$scratch/cwant" && written "$scratch/cwant" "$1"; }

# ---- Which last step a run took --------------------------------------------

# traced TRACE CMD...: runs CMD with the ioctls and the fadvise64 calls it
# makes, logged to TRACE.
traced() { t=$1; shift; strace -f -qq -o "$t" -e trace=ioctl,fadvise64 "$@"; }

# last_step TRACE: how the rewrite traced there put the new bytes in place:
# exchange (the dry run, then the exchange or the commit, 0x83), clone (the
# original's clone for the undo, then the copy's clone over the file) or
# none (overwritten).
last_step() {
    if [ "$(grep -c '0x58, 0x8[13], 0x[0-9a-f]*).*= 0$' "$1")" -ge 2 ]; then echo exchange
    elif [ "$(grep -c 'FICLONE, [0-9]*) = 0$' "$1")" -ge 2 ]; then echo clone
    else echo none; fi
}

# strace shows which last step ran; without it, trace runs CMD alone and
# every step passes.
# trace TRACE CMD...: CMD, traced as traced does where strace is here.
trace() { if have strace; then traced "$@"; else shift; "$@"; fi; }
# step_was TRACE STEP: whether the run traced in TRACE took STEP.
step_was() { ! have strace || [ "$(last_step "$1")" = "$2" ]; }
# reads_let_go TRACE: whether the run let go of pages it read in
# (POSIX_FADV_DONTNEED on blocks past the first).
reads_let_go() {
    ! have strace || grep -Eq 'fadvise64\([0-9]+, [1-9][0-9]*, [0-9]+, POSIX_FADV_DONTNEED\)' "$1"
}

# call_number TRACE PATTERN K: the number, among the calls of its name made
# by the first thread of the run traced in TRACE (by strace -f -n), of the
# Kth that matches PATTERN (grep -E, the call's name first); empty if there
# is none.
call_number() {
    cn_main=$(head -1 "$1" | cut -d' ' -f1)
    grep "^$cn_main  *\[ *[0-9]*\] ${2%%\\(*}(" "$1" | grep -v resumed | grep -nE "$2" | sed -n "$3p" | cut -d: -f1
}

# syscall_number TRACE NAME: NAME's number on this machine, from TRACE.
syscall_number() { grep -m1 "^[0-9]*  *\[ *[0-9]*\] $2(" "$1" | sed 's/^[0-9]*  *\[ *\([0-9]*\)\].*/\1/'; }

# ---- Runs held at a chosen moment ------------------------------------------

# shellcheck source=copy_done.sh source-path=SCRIPTDIR
. "$(dirname "$0")/copy_done.sh"

# reap PID SECONDS: PID's status once it ends, or after SECONDS, once killed.
reap() {
    rp_n=0
    while [ $rp_n -lt $(($2 * 100)) ] && [ -e "/proc/$1" ] &&
        [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ]; do
        sleep 0.01; rp_n=$((rp_n + 1))
    done
    kill -KILL "$1" 2>/dev/null
    wait "$1"
}

# fault_at FILE CALL [ACTION [TIMES]]: the fault preload's entry for the
# tool run on FILE (as it is now) in place: CALL is the call by what it
# carries (pread:K, write:K, pwrite:K: the call that moves block K of the
# file, counted from 1, or "last"; open:out; open:again, the open with which
# the run takes its turn on the file), ACTION fail:ERRNO or raise:SIGNAL
# (left out: the point alone, "point:N"). How the tool's calls are counted
# is told once, in tests/support/fault_points.h, which fault_point prints
# from.
fault_at() {
    "$fault_point" "$(stat -c %s "$1")" in-place "$2" ${3:+"$3"} ${4:+"$4"}
}

# stopped_at CALL ACTION FILE: the tool run on FILE in place, stopped by
# the fault preload (SIGSTOP) as it enters CALL (as fault_at takes it);
# ACTION (a shell command) runs while it stands still, then it goes on.
# The status in rc (137 if it was not seen stopped within 10 s, or did not
# end 60 s after), standard error in $scratch/err; rc 77 without the fault
# preload, 2 if fault_point cannot place CALL (a failure, not a skip: its
# message in $scratch/err).
stopped_at() {
    rc=77
    [ -n "$preload" ] || return
    sa_point=$(fault_at "$3" "$1" raise:SIGSTOP 2>"$scratch/err") || { rc=2; return; }
    LD_PRELOAD=$preload KEYVEIL_FAULTS=$sa_point "$kv" "$3" "$3" "$key" 2>"$scratch/err" & sa_pid=$!
    sa_tries=0
    while [ $sa_tries -lt 1000 ] && kill -0 $sa_pid 2>/dev/null &&
        [ "$(awk '{ print $3 }' /proc/$sa_pid/stat 2>/dev/null)" != T ]; do
        sleep 0.01 && sa_tries=$((sa_tries + 1))
    done
    # Never seen stopped: ended by SIGKILL, so that a stop after the
    # bound cannot hang the wait.
    [ $sa_tries -lt 1000 ] || kill -KILL $sa_pid 2>/dev/null
    eval "$2"
    kill -CONT $sa_pid 2>/dev/null
    reap $sa_pid 60; rc=$?
}

# held_in_pread N OFFSET ACTION FILE [STRACE_ARGS...]: the tool run on FILE
# in place under strace (with STRACE_ARGS), its Nth pread64 held once made;
# ACTION (a shell command) runs once the tool is seen sitting in a pread64
# ($pread_nr) at OFFSET (as /proc shows it, in hex) twice, 0.2 s apart.
# The status in rc, standard error in $scratch/err; rc 99 if the tool was
# never seen there.
held_in_pread() {
    hp_n=$1 hp_at=$2 hp_action=$3 hp_file=$4
    shift 4
    strace -f -qq -o /dev/null -e trace=pread64,ioctl -e inject=pread64:delay_exit=3000000:when="$hp_n" "$@" \
        "$kv" "$hp_file" "$hp_file" "$key" 2>"$scratch/err" & hp_pid=$!
    hp_seen=0 hp_tries=0
    while [ $hp_seen -lt 2 ] && [ $hp_tries -lt 400 ] && kill -0 $hp_pid 2>/dev/null; do
        hp_tool=$(cut -d' ' -f1 /proc/$hp_pid/task/$hp_pid/children 2>/dev/null)
        if [ -n "$hp_tool" ] && [ "$(awk '{ print $1, $5 }' "/proc/$hp_tool/syscall" 2>/dev/null)" = "$pread_nr $hp_at" ]; then
            hp_seen=$((hp_seen + 1)) && sleep 0.2
        else
            hp_seen=0 && sleep 0.01
        fi
        hp_tries=$((hp_tries + 1))
    done
    [ $hp_seen = 2 ] && eval "$hp_action"
    wait $hp_pid; rc=$?
    [ $hp_seen = 2 ] || rc=99
}

# ---- Trials over moments ---------------------------------------------------

# spread NS N: N delays in seconds, from 0 to NS nanoseconds.
spread() { awk -v ns="$1" -v n="$2" 'BEGIN { for (i = 0; i < n; i++) printf "%.4f ", ns / 1e9 * i / (n - 1) }'; }

# The trials below print counts in this form; bench/swap_trials.sh runs
# many more of them.
report_trials() { echo "$1: trials $2, old $3, new $4, torn $5"; }

# kill_trials FS MNT ORIGINAL DELAYS...: SIGKILL once the copy is complete,
# after each delay (seconds), so that it lands in the write-back, the swap
# or the sync after it. Sets torn to the count of torn files.
kill_trials() {
    kt_fs=$1 kt_m=$2 kt_orig=$3
    shift 3
    old=0 new=0 torn=0 trials=0
    for delay; do
        fresh "$kt_m/f" "$kt_orig"
        "$kv" "$kt_m/f" "$kt_m/f" "$key" & pid=$!
        copy_done $pid "$kt_m/f" && sleep "$delay" && kill -KILL $pid 2>/dev/null
        wait $pid
        s=$(state "$kt_m/f" "$kt_orig")
        eval "$s=\$(($s + 1))"
        trials=$((trials + 1))
    done
    report_trials "$kt_fs: SIGKILL in the last step" $trials $old $new $torn
}

# shutdown_trials FS MNT ORIGINAL DELAYS...: the filesystem shut down
# (xfs_io shutdown, which drops what its log has not written: a crash) at
# each delay (seconds) after the start of a run, then mounted again. Sets
# torn to the count of torn files, and bad to the count of runs that ended
# with status 0 and yet recovered the old bytes.
shutdown_trials() {
    st_fs=$1 st_m=$2 st_orig=$3
    shift 3
    old=0 new=0 torn=0 trials=0 bad=0
    for delay; do
        fresh "$st_m/f" "$st_orig"
        "$kv" "$st_m/f" "$st_m/f" "$key" 2>/dev/null & pid=$!
        sleep "$delay"
        xfs_io -x -c shutdown "$st_m"
        wait $pid; rc=$?
        remount "$st_m" || { fail "$st_fs: cannot mount again after a shutdown"; return; }
        s=$(state "$st_m/f" "$st_orig")
        [ $rc = 0 ] && [ "$s" != new ] && bad=$((bad + 1))
        eval "$s=\$(($s + 1))"
        trials=$((trials + 1))
    done
    report_trials "$st_fs: crash during a run" $trials $old $new $torn
}

# ---- Tables ------------------------------------------------------------------

# names FS FILESYSTEMS...: whether FILESYSTEMS (a row's list) names FS.
names() {
    nm_fs=$1
    shift
    for nm_one; do [ "$nm_one" = "$nm_fs" ] && return 0; done
    return 1
}

# named_rows TABLE: the first field of each row of TABLE ("NAME
# FILESYSTEMS...", one a line) whose filesystems name $fs, in order.
named_rows() {
    printf '%s\n' "$1" | awk -v fs="$fs" '{ for (i = 2; i <= NF; i++) if ($i == fs) { print $1; next } }'
}

# run_rows TABLE: check_NAME for each row of TABLE that names $fs, in order.
run_rows() { for rr_check in $(named_rows "$1"); do "check_$rr_check"; done; }

# ==== ext4: a refused sparse file gives its reservation back ================

# Refused at once by the free-space check; then, with that check made blind
# (strace fails fstatfs), the reservation itself runs out of space and must
# give back what it took. Rows: the case, and what the tool runs under (-
# for nothing).
sparse_refusal_rows='
checked   -
reserved  strace -f -o /dev/null -e trace=fstatfs -e inject=fstatfs:error=EIO
'

# sparse_refusal HOW WRAP...: the sparse file's row HOW, the tool run under WRAP.
sparse_refusal() {
    sr_how=$1
    shift
    [ "$1" = - ] && shift
    if [ $# -gt 0 ] && ! have "$1"; then
        echo "SKIPPED: $fs failed reservation ($1 is missing)"
        return
    fi
    before=$(free_kib "$m")
    err=$("$@" "$kv" "$m/f" "$m/f" "$key" 2>&1); rc=$?
    after=$(free_kib "$m")
    if [ $rc = 1 ] && [ "$err" = "Failed to write file '$m/f'" ] && cmp -s "$m/f" "$scratch/f.before" &&
        [ "$after" -ge "$((before - 16))" ]; then  # an extent-tree block may stay
        pass "$fs: sparse file larger than the free space refused ($sr_how), free space $before KiB -> $after KiB"
    else
        fail "$fs sparse ($sr_how): status $rc, '$err', free $before KiB -> $after KiB"
    fi
}

table_sparse_refusal() {
    truncate -s 200M "$m/f"
    printf 'start' | dd of="$m/f" conv=notrunc status=none
    printf 'middle' | dd of="$m/f" bs=1M seek=100 conv=notrunc status=none
    cp --sparse=always "$m/f" "$scratch/f.before"
    while read -r how wrap; do
        # shellcheck disable=SC2086 # the command's words
        [ -z "$how" ] || sparse_refusal "$how" $wrap </dev/null
    done <<EOF
$sparse_refusal_rows
EOF
}

# ==== Rewritten through a copy: the clone, the exchange, the faults =========
# On xfs (the clone), xfsx (the exchange) and btrfs (the clone); $step is
# the last step the filesystem must take. The originals: $scratch/orig
# (40 MiB) and $scratch/orig20 (20 MiB and a bit: past the threshold where
# several threads fill the copy).
in_place_rows='
room_for_copy            xfs xfsx btrfs
read_from_disk           xfs xfsx btrfs
without_proc             xfs xfsx btrfs
from_byte_7              xfs xfsx btrfs
shell_descriptor         xfs xfsx btrfs
sigterm_at_writes        xfs xfsx btrfs
reflinked_copy           xfs xfsx btrfs
reflinked_without_room   xfs xfsx btrfs
little_room              xfs xfsx btrfs
preallocated             xfs
no_cow                   btrfs
sigkill_in_copy          xfs xfsx btrfs
changes_during_copy      xfs xfsx btrfs
checked_commit           xfsx
symlink_elsewhere        xfs xfsx btrfs
fsync_after_clone        xfs btrfs
sigkill_in_last_step     xfs xfsx btrfs
crash_during_run         xfs xfsx
'

table_in_place() {
    step=$([ "$fs" = xfsx ] && echo exchange || echo clone)
    random_file "$scratch/orig" 40
    random_file "$scratch/orig20" 20 12345
    run_rows "$in_place_rows"
}

# Room for a second copy: rewritten through the copy, same inode and links.
check_room_for_copy() {
    fresh "$m/f" "$scratch/orig" && ln "$m/f" "$m/link"
    inode=$(stat -c %i "$m/f")
    if trace "$scratch/trace" "$kv" "$m/f" "$m/link" "$key" && cmp -s "$m/f" "$scratch/new" &&
        [ "$(stat -c %i:%h "$m/f")" = "$inode:2" ] && step_was "$scratch/trace" "$step"; then
        pass "$fs: rewritten in place by $step with room for a copy, inode and links kept"
    else
        fail "$fs: rewrite with room for a copy (last step: $(last_step "$scratch/trace"))"
    fi
    rm -f "$m/f" "$m/link"
}

# Read from the disk: with the file's pages dropped first, one stream reads
# it into the copy, letting go behind it of the pages it read in
# (POSIX_FADV_DONTNEED on blocks past the first: root is told what is
# cached on every kernel).
check_read_from_disk() {
    fresh "$m/f" "$scratch/orig"
    dd if="$m/f" iflag=nocache count=0 status=none
    cached=$(fincore -b -n -o RES "$m/f" 2>/dev/null | tr -d " ")
    if [ "${cached:-0}" = 0 ] && trace "$scratch/trace" "$kv" "$m/f" "$m/f" "$key" &&
        cmp -s "$m/f" "$scratch/new" && step_was "$scratch/trace" "$step" && reads_let_go "$scratch/trace"; then
        pass "$fs: read from the disk, rewritten in place by $step"
    else
        fail "$fs: read from the disk ($cached bytes cached before): last step $(last_step "$scratch/trace")"
    fi
    rm -f "$m/f"
}

# Without /proc (a private mount namespace with it unmounted): the same
# last step, the directory found from the path.
check_without_proc() {
    fresh "$m/f" "$scratch/orig"
    # (A sanitizer's runtime cannot start without /proc: that build skips.)
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --mount --propagation private sh -c '
        umount -l /proc && ! [ -e /proc/self ] || exit 99
        "$2" /dev/null "$3.empty" "$4" 2>/dev/null || exit 98
        if command -v strace >/dev/null; then exec strace -f -qq -o "$1" -e trace=ioctl "$2" "$3" "$3" "$4"; fi
        exec "$2" "$3" "$3" "$4"' sh "$scratch/trace" "$kv" "$m/f" "$key"; rc=$?
    rm -f "$m/f.empty"
    if [ $rc = 98 ]; then
        echo "SKIPPED: $fs without /proc (the tool cannot start without it here)"
    elif [ $rc = 0 ] && cmp -s "$m/f" "$scratch/new" && step_was "$scratch/trace" "$step"; then
        pass "$fs: without /proc, rewritten by $step as with it"
    else
        fail "$fs: without /proc: status $rc, last step $(last_step "$scratch/trace")"
    fi
    rm -f "$m/f"
}

# IN and OUT at the same offset past the start: the bytes before it stay,
# the rest is transformed from key position 0, by the copy (btrfs could
# not overwrite it).
check_from_byte_7() {
    cp "$scratch/orig20" "$m/g" && sync
    # shellcheck disable=SC2016 # expanded by the inner shell
    trace "$scratch/trace" sh -c '{ head -c 7 >/dev/null; head -c 7 <&3 >/dev/null; "$1" /dev/stdin /dev/fd/3 "$2"; } <"$3" 3<>"$3"' \
        sh "$kv" "$key" "$m/g"; rc=$?
    tail -c +8 "$scratch/orig20" | "$kv" /dev/stdin "$scratch/rest" "$key"
    if [ $rc = 0 ] && [ "$(head -c 7 "$m/g" | od -An -tx1)" = "$(head -c 7 "$scratch/orig20" | od -An -tx1)" ] &&
        tail -c +8 "$m/g" | cmp -s - "$scratch/rest" && step_was "$scratch/trace" "$step"; then
        pass "$fs: in place from byte 7 on, the first 7 bytes kept, by $step"
    else
        fail "$fs: in place from byte 7: status $rc, last step $(last_step "$scratch/trace")"
    fi
    rm -f "$m/g"
}

# A shell's read-write descriptor: after the swap it stands at the end,
# where the next command of the group goes on.
check_shell_descriptor() {
    cp "$scratch/orig20" "$m/g" && sync
    # shellcheck disable=SC2016 # expanded by the inner shell
    trace "$scratch/trace" sh -c '{ "$1" "$2" /dev/stdout "$3"; echo TRAILER; } 1<>"$2"' sh "$kv" "$m/g" "$key"; rc=$?
    "$kv" "$scratch/orig20" "$scratch/rest" "$key" && echo TRAILER >> "$scratch/rest"
    if [ $rc = 0 ] && cmp -s "$m/g" "$scratch/rest" && step_was "$scratch/trace" "$step"; then
        pass "$fs: rewritten through a shell's descriptor by $step, which then stands at the end"
    else
        fail "$fs: through a shell's descriptor: status $rc, last step $(last_step "$scratch/trace")"
    fi
    rm -f "$m/g"
}

# SIGTERM during the copy's first and last write (the pwrites of its first
# and last block: past the threshold, several threads fill the copy, each
# with pwrite): the run ends by that signal and the file is as it was.
check_sigterm_at_writes() {
    if [ -z "$preload" ]; then
        echo "SKIPPED: $fs SIGTERM at a chosen write (no fault preload: libfiu is missing)"
        return
    fi
    for which in first last; do
        cp "$scratch/orig20" "$m/g" && sync
        point=$(fault_at "$m/g" "pwrite:$([ $which = first ] && echo 1 || echo last)" raise:SIGTERM)
        LD_PRELOAD=$preload KEYVEIL_FAULTS=$point "$kv" "$m/g" "$m/g" "$key"; rc=$?
        if [ $rc = 143 ] && cmp -s "$m/g" "$scratch/orig20"; then
            pass "$fs: SIGTERM at the copy's $which pwrite ($point) ends the run by it, file as it was"
        else
            fail "$fs: SIGTERM at the copy's $which pwrite ($point): status $rc"
        fi
    done
    rm -f "$m/g"
}

# A reflinked copy: rewritten, and its source never changes.
check_reflinked_copy() {
    cp "$scratch/orig" "$m/src" && cp --reflink=always "$m/src" "$m/c" && sync
    if "$kv" "$m/c" "$m/c" "$key" && cmp -s "$m/c" "$scratch/new" && cmp -s "$m/src" "$scratch/orig"; then
        pass "$fs: reflinked copy rewritten, its source unchanged"
    else
        fail "$fs: reflinked copy"
    fi
    rm -f "$m/c" "$m/src"
}

# The same with no room for a copy: the shared extents would need new
# blocks, so it is refused, both files stay as they were, and so does the
# free space.
check_reflinked_without_room() {
    cp "$scratch/orig" "$m/src" && cp --reflink=always "$m/src" "$m/c" && fill_to "$m" 20
    before=$(free_kib "$m")
    err=$("$kv" "$m/c" "$m/c" "$key" 2>&1); rc=$?
    after=$(free_kib "$m")
    if [ $rc = 1 ] && [ "$err" = "Failed to write file '$m/c'" ] &&
        cmp -s "$m/c" "$scratch/orig" && cmp -s "$m/src" "$scratch/orig" && [ "$after" = "$before" ]; then
        pass "$fs: reflinked copy without room refused, both files intact, $after KiB free as before"
    else
        fail "$fs: reflinked copy without room: status $rc, '$err', free $before KiB -> $after KiB"
    fi
    rm -f "$m/c" "$m/src" "$m/filler"
}

# An unshared file with little room: xfs overwrites it where it lies; btrfs
# copies every write, so it is refused with the file intact.
check_little_room() {
    room=$([ "$fs" = btrfs ] && echo 20 || echo 24)
    fresh "$m/f" "$scratch/orig" && fill_to "$m" "$room"
    err=$("$kv" "$m/f" "$m/f" "$key" 2>&1); rc=$?
    if [ "$fs" != btrfs ]; then
        if [ $rc = 0 ] && cmp -s "$m/f" "$scratch/new"; then
            pass "$fs: unshared 40 MiB file with $room MiB free rewritten"
        else
            fail "$fs: unshared file with little room: status $rc, '$err'"
        fi
    elif { [ $rc = 0 ] && cmp -s "$m/f" "$scratch/new"; } ||
        { [ $rc = 1 ] && [ "$err" = "Failed to write file '$m/f'" ] && cmp -s "$m/f" "$scratch/orig"; }; then
        pass "btrfs: file short of space: status $rc, rewritten or intact"
    else
        fail "btrfs: file short of space: status $rc, '$err'"
    fi
    rm -f "$m/f" "$m/filler"
}

# A preallocated file, mostly unwritten, with less room than its size:
# nothing needs new blocks, so it is overwritten where it lies. Remounted,
# so that no cached page of its unwritten part shows as data.
check_preallocated() {
    head -c 1M /dev/urandom > "$scratch/p.orig" && truncate -s 200M "$scratch/p.orig"
    fallocate -l 200M "$m/p" && head -c 1M "$scratch/p.orig" | dd of="$m/p" conv=notrunc status=none
    "$kv" "$scratch/p.orig" "$scratch/p.new" "$key" && fill_to "$m" 20 && remount "$m"
    err=$("$kv" "$m/p" "$m/p" "$key" 2>&1); rc=$?
    if [ $rc = 0 ] && cmp -s "$m/p" "$scratch/p.new"; then
        pass "$fs: preallocated 200 MiB file with 20 MiB free rewritten"
    else
        fail "$fs: preallocated 200 MiB file with 20 MiB free: status $rc, '$err'"
    fi
    rm -f "$m/p" "$m/filler" "$scratch/p.orig" "$scratch/p.new"
}

# btrfs's no-copy-on-write mark: a file that has it is overwritten where it
# lies (the copy could not be cloned over it); an ordinary file in a
# directory that has it is rewritten by the clone (its copy would inherit
# the mark). Rows: where the mark is (on the file, or on its directory),
# the file's path, the last step it must take, and what that shows.
no_cow_rows='
file  n        none   no-copy-on-write file overwritten where it lies
dir   nocow/g  clone  ordinary file in a no-copy-on-write directory rewritten by the clone
'

# no_cow MARK PATH STEP WHAT: the row of no_cow_rows.
no_cow() {
    nc_mark=$1 nc_file=$m/$2 nc_step=$3 nc_what=$4
    case $nc_mark in
    file) touch "$nc_file" && chattr +C "$nc_file" && cat "$scratch/orig20" >> "$nc_file" && sync ;;
    dir) mkdir "${nc_file%/*}" && cp "$scratch/orig20" "$nc_file" && chattr +C "${nc_file%/*}" && sync ;;
    esac
    trace "$scratch/trace" "$kv" "$nc_file" "$nc_file" "$key"; rc=$?
    if [ $rc = 0 ] && cmp -s "$nc_file" "$scratch/rest" && step_was "$scratch/trace" "$nc_step"; then
        pass "$fs: $nc_what"
    else
        fail "$fs: $nc_what (mark on the $nc_mark): status $rc, last step $(last_step "$scratch/trace")"
    fi
}

check_no_cow() {
    have chattr || return
    "$kv" "$scratch/orig20" "$scratch/rest" "$key"
    while read -r mark file want_step what; do
        [ -z "$mark" ] || no_cow "$mark" "$file" "$want_step" "$what" </dev/null
    done <<EOF
$no_cow_rows
EOF
    rm -rf "$m/n" "$m/nocow"
}

# SIGKILL in the copy's write of its last block, before that write goes
# through (the copy all made but that block): the file is as it was.
check_sigkill_in_copy() {
    if [ -z "$preload" ]; then
        echo "SKIPPED: $fs SIGKILL case (no fault preload: libfiu is missing)"
        return
    fi
    fresh "$m/f" "$scratch/orig"
    point=$(fault_at "$m/f" write:last raise:SIGKILL)
    LD_PRELOAD=$preload KEYVEIL_FAULTS=$point "$kv" "$m/f" "$m/f" "$key" 2>/dev/null; rc=$?
    if [ $rc = 137 ] && cmp -s "$m/f" "$scratch/orig"; then
        pass "$fs: SIGKILL in the copy's last write leaves the file as it was"
    else
        fail "$fs: SIGKILL in the copy's last write ($point): status $rc"
    fi
}

# The copy goes in only over the file it was made from: a file that another
# program cuts or writes while the copy is made is left as that program
# left it, and the run fails. At the open of OUT, before the copy began,
# the change is taken in like any other byte of IN.
# Rows: the call the tool stands still at (SIGSTOP), as fault_at takes it
# (pread:9, the read of block 9, 8 MiB into the copy; open:out, once the
# first block was read and before the copy began); the change (cut: the
# file cut to AT bytes; write: 4 KiB written at KiB 4 * AT); and AT.
changes_during_copy='
pread:9  cut    2000001
pread:9  write  5120
open:out write  0
'

# changed CHANGE AT: CHANGE (cut or write) made at AT, to $m/f and to what
# it must hold ($scratch/expect).
changed() {
    for file in "$m/f" "$scratch/expect"; do
        case $1 in
        cut) truncate -s "$2" "$file" ;;
        write) dd if="$scratch/patch" of="$file" bs=4096 seek="$2" conv=notrunc status=none ;;
        esac
    done
}

# change_during_copy CALL CHANGE AT: the row of changes_during_copy.
change_during_copy() {
    cp "$scratch/orig" "$m/f" && cp "$scratch/orig" "$scratch/expect" && sync
    stopped_at "$1" "changed $2 $3" "$m/f"
    what=$([ "$2" = cut ] && echo "cut to $3 bytes" || echo "4 KiB written at KiB $(($3 * 4))")
    what="$what by another program, the tool stopped at $1"
    if [ "$1" = open:out ]; then
        "$kv" "$scratch/expect" "$scratch/expect.new" "$key" && mv "$scratch/expect.new" "$scratch/expect"
        want="0 "
    else
        want="1 Failed to write file '$m/f'"
    fi
    if [ "$rc $(cat "$scratch/err")" = "$want" ] && cmp -s "$m/f" "$scratch/expect"; then
        pass "$fs: $what: status $rc, the file as expected"
    else
        fail "$fs: $what: status $rc, '$(cat "$scratch/err")', $(stat -c %s "$m/f") bytes, $(cmp "$m/f" "$scratch/expect" 2>&1)"
    fi
}

check_changes_during_copy() {
    if [ -z "$preload" ]; then
        echo "SKIPPED: $fs changes during the copy (no fault preload: libfiu is missing)"
        return
    fi
    head -c 4096 /dev/urandom > "$scratch/patch"
    while read -r call change at; do
        [ -z "$call" ] || change_during_copy "$call" "$change" "$at" </dev/null
    done <<EOF
$changes_during_copy
EOF
    rm -f "$m/f" "$scratch/expect" "$scratch/patch"
}

# Unchanged, the file gets the copy by the commit that checks it, where the
# kernel has it (6.12 on); where the commit cannot be started (an older
# kernel's ENOTTY, qemu-user's ENOSYS: strace fails the call so), by the
# exchange.
check_checked_commit() {
    have strace && kernel_from 6.12 || return
    fresh "$m/f" "$scratch/orig"
    traced "$scratch/trace" "$kv" "$m/f" "$m/f" "$key"; rc=$?
    if [ $rc = 0 ] && cmp -s "$m/f" "$scratch/new" && grep -q '0x58, 0x83, 0x58).*= 0$' "$scratch/trace"; then
        pass "$fs: an unchanged file rewritten by the checked commit"
    else
        fail "$fs: unchanged file: status $rc, no commit in the trace (last step: $(last_step "$scratch/trace"))"
    fi
    start=$(grep ' ioctl(' "$scratch/trace" | grep -n '0x58, 0x82, ' | cut -d: -f1)
    for refusal in ENOTTY ENOSYS; do
        fresh "$m/f" "$scratch/orig"
        strace -f -qq -o "$scratch/trace" -e trace=ioctl -e inject=ioctl:error=$refusal:when="${start:-1}" \
            "$kv" "$m/f" "$m/f" "$key"; rc=$?
        if [ -n "$start" ] && [ $rc = 0 ] && cmp -s "$m/f" "$scratch/new" &&
            [ "$(last_step "$scratch/trace")" = exchange ] && ! grep -q '0x58, 0x83, ' "$scratch/trace"; then
            pass "$fs: the commit's start (ioctl $start) refused with $refusal, rewritten by the exchange"
        else
            fail "$fs: the commit's start (ioctl $start) refused with $refusal: status $rc, last step $(last_step "$scratch/trace")"
        fi
    done
    rm -f "$m/f"
}

# OUT named by a symlink on another filesystem: the copy's directory is
# found from the path the kernel keeps for the file.
check_symlink_elsewhere() {
    fresh "$m/f" "$scratch/orig" && ln -sf "$m/f" "$scratch/link"
    trace "$scratch/trace" "$kv" "$scratch/link" "$scratch/link" "$key"; rc=$?
    if [ $rc = 0 ] && cmp -s "$m/f" "$scratch/new" && step_was "$scratch/trace" "$step"; then
        pass "$fs: named by a symlink on another filesystem, rewritten by $step"
    else
        fail "$fs: named by a symlink on another filesystem: status $rc, last step $(last_step "$scratch/trace")"
    fi
    rm -f "$m/f" "$scratch/link"
}

# The fsync after the clone fails: the original is cloned back.
check_fsync_after_clone() {
    have strace || return
    fresh "$m/f" "$scratch/orig"
    strace -f -qq -o "$scratch/syncs" -e trace=fsync "$kv" "$m/f" "$m/f" "$key"
    last=$(grep -c ' fsync(' "$scratch/syncs")
    fresh "$m/f" "$scratch/orig"
    err=$(strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when="$last" \
        "$kv" "$m/f" "$m/f" "$key" 2>&1); rc=$?
    if [ "$last" -ge 1 ] && [ $rc = 1 ] && [ "$err" = "Failed to write file '$m/f'" ] &&
        [ "$(state "$m/f" "$scratch/orig")" = old ]; then
        pass "$fs: the fsync after the clone fails: status 1, the original cloned back"
    else
        fail "$fs: failed fsync $last after the clone: status $rc, '$err', file $(state "$m/f" "$scratch/orig")"
    fi
    rm -f "$m/f"
}

# on_fragmented_space: the trials run on free space cut into 64 KiB pieces
# (made once per image), with a 16 MiB original, $scratch/orig16: the copy
# then has hundreds of extents, and a clone, which moves them one by one,
# takes long enough for a signal or a crash to land inside it.
fragmented_on=""
on_fragmented_space() {
    [ "$fragmented_on" = "$m" ] && return
    rm -f "$m/f" && fragment_free_space "$m" 80
    random_file "$scratch/orig16" 16
    fragmented_on=$m
}

# SIGKILL in the last step (the copy's write-back, the swap, the sync), at
# moments spread over the time that takes here: the exchange is one step;
# the clone is not, and gets counted.
check_sigkill_in_last_step() {
    on_fragmented_space
    fresh "$m/f" "$scratch/orig16"
    "$kv" "$m/f" "$m/f" "$key" & pid=$!
    copy_done $pid "$m/f"; t0=$(date +%s%N); wait $pid; t1=$(date +%s%N)
    # shellcheck disable=SC2046 # the delays, one a word
    kill_trials "$fs" "$m" "$scratch/orig16" $(spread $((t1 - t0)) 10)
    if [ "$fs" = xfsx ] && [ "$torn" != 0 ]; then
        fail "xfsx: SIGKILL in the last step tore the file $torn times"
    fi
}

# A crash at moments spread over a run, and right after status 0: the
# shutdown drops what xfs had not written to its log yet (btrfs has no such
# call). With the exchange no moment tears the file; status 0 always means
# the new bytes are on disk.
check_crash_during_run() {
    on_fragmented_space
    fresh "$m/f" "$scratch/orig16"
    t0=$(date +%s%N) && "$kv" "$m/f" "$m/f" "$key" && t1=$(date +%s%N)
    # shellcheck disable=SC2046 # the delays, one a word
    shutdown_trials "$fs" "$m" "$scratch/orig16" $(spread $((t1 - t0)) 8)
    if [ $bad != 0 ]; then
        fail "$fs: $bad runs ended with status 0 and the old bytes after a crash"
    fi
    if [ "$fs" = xfsx ] && [ "$torn" != 0 ]; then
        fail "xfsx: a crash during the run tore the file $torn times"
    fi
    fresh "$m/f" "$scratch/orig16"
    "$kv" "$m/f" "$m/f" "$key"; rc=$?
    xfs_io -x -c shutdown "$m"
    if remount "$m" && [ $rc = 0 ] && [ "$(state "$m/f" "$scratch/orig16")" = new ]; then
        pass "$fs: status 0, then a crash: the new bytes are there"
    else
        fail "$fs: crash right after status $rc: file $(state "$m/f" "$scratch/orig16")"
    fi
}

# ==== Runs on one file take turns; nothing to rewrite =======================
# On a copy of $scratch/turns (32 MiB), whichever path each run takes.
turns_rows='
two_runs_at_once    ext4 xfs xfsx btrfs
under_flock         ext4 xfs xfsx btrfs
past_the_end        ext4 xfs xfsx btrfs
'

table_turns() {
    random_file "$scratch/turns" 32
    run_rows "$turns_rows"
    rm -f "$scratch/turns"
}

# Two runs with one key on one file, at once: the second waits for the
# first and runs on its result, so the file comes back as it was.
check_two_runs_at_once() {
    cp "$scratch/turns" "$m/t" && sync
    timeout 60 "$kv" "$m/t" "$m/t" "$key" & pid=$!
    timeout 60 "$kv" "$m/t" "$m/t" "$key"; rc2=$?
    wait $pid; rc1=$?
    if [ $rc1 = 0 ] && [ $rc2 = 0 ] && cmp -s "$m/t" "$scratch/turns"; then
        pass "$fs: two runs at once on one file give it back"
    else
        fail "$fs: two runs at once: status $rc1 and $rc2, file $(cmp -s "$m/t" "$scratch/turns" && echo as it was || echo changed)"
    fi
    rm -f "$m/t"
}

# Under a flock of the file's own: no wait for it.
check_under_flock() {
    have flock || return
    cp "$scratch/turns" "$m/t" && sync
    timeout 60 flock "$m/t" "$kv" "$m/t" "$m/t" "$key"; rc=$?
    "$kv" "$scratch/turns" "$scratch/turns.new" "$key"
    if [ $rc = 0 ] && cmp -s "$m/t" "$scratch/turns.new"; then
        pass "$fs: a run under flock of the file is not held up by it"
    else
        fail "$fs: a run under flock of the file: status $rc"
    fi
    rm -f "$m/t" "$scratch/turns.new"
}

# Both descriptors past the end: nothing to rewrite, status 0, the file as
# it was (the clone path must not even start).
check_past_the_end() {
    cp "$scratch/turns" "$m/t" && sync
    # shellcheck disable=SC2016 # expanded by the inner shell
    sh -c '{ cat >/dev/null; cat <&3 >/dev/null; truncate -s 1000 "$3"; "$1" /dev/stdin /dev/fd/3 "$2"; } <"$3" 3<>"$3"' \
        sh "$kv" "$key" "$m/t" 2>"$scratch/err"; rc=$?
    if [ $rc = 0 ] && [ ! -s "$scratch/err" ] && head -c 1000 "$scratch/turns" | cmp -s - "$m/t"; then
        pass "$fs: both descriptors past the end: nothing to rewrite"
    else
        fail "$fs: both descriptors past the end: status $rc, '$(cat "$scratch/err")'"
    fi
    rm -f "$m/t"
}

# ==== Privileges: set-user-ID, set-group-ID, file capabilities =============
# A write to a file takes its set-user-ID and set-group-ID bits (from a
# writer without CAP_FSETID) and its security.capability (from root too); a
# file rewritten in place gets back what the process may give back. The
# file is $f ($m/p/f), made from $scratch/porig; the tool and the preload
# are copied where the unprivileged user (65534) can reach them.
privileges_rows='
privileges_at_ends       ext4 xfs xfsx btrfs
each_privilege_alone     ext4 xfs xfsx btrfs
privileges_changed_held  ext4 xfs xfsx btrfs
chmod_during_commit      xfsx
sparse_reservation       ext4
'

table_privileges() {
    random_file "$scratch/porig" 3 5
    chmod 711 "$scratch"  # for the unprivileged user, the way to the mount points
    mkdir "$m/bin" "$m/p" && cp "$kv" "$m/bin/keyveil" && chown 65534:65534 "$m/p" && chmod 775 "$m/p"
    ppreload=""
    for lib in $preload; do cp "$lib" "$m/bin/" && ppreload="$ppreload $m/bin/${lib##*/}"; done
    f=$m/p/f
    fresh "$f" "$scratch/porig"
    run_rows "$privileges_rows"
}

# unprivileged: the command that runs the rest as the file's usual owner.
unprivileged="setpriv --reuid=65534 --regid=65534 --clear-groups"

# How a run ends, for each who runs the tool (root, or the file's owner, in
# its group or not): rewritten (ok); rewritten, then a crash (crash: what
# was given back is on disk with the new bytes); by the undo of the
# overwrite after a failed write (fail) or a stop signal (stop); by the
# clone-back after a failed fsync (fail); with the fsync that follows the
# giving back after an exchange failing (resync: status 1, the new bytes
# stay); or with giving back failing for another reason than a lack of
# rights (unkept: status 1, the privileges gone, the new bytes staying
# where they cannot be cloned back). The owner cannot give back a
# capability (CAP_SETFCAP), nor set-group-ID outside the file's group:
# those go, as after any writer, and the run ends as it would have. Rows:
# the end, and the filesystems it is made on.
privilege_ends='
ok       ext4 xfs xfsx btrfs
fail     ext4 xfs btrfs
stop     ext4
resync   xfsx
unkept   ext4 xfs xfsx btrfs
crash    xfs xfsx
'

# privileges_at_end WHO END: one run so; false if the image is lost.
privileges_at_end() {
    who=$1 end=$2
    case $who in
    root) ids=0:0 as="" mode=6755 cap=cap_net_raw=ep ;;
    owner) ids=65534:65534 as=$unprivileged mode=6755 cap="" ;;
    owner-outside) ids=65534:0 as=$unprivileged mode=4755 cap="" ;;
    esac
    # The fault preload at the overwrite's second write (the pwrite of block
    # 2, after block 1's), as fault_at takes it; strace for an fsync.
    faults="" wrap="" want=1 bytes=old
    case $fs:$end in
    *:ok | *:crash) want=0 bytes=new ;;
    ext4:fail) faults="pwrite:2 fail:ENOSPC" ;;
    ext4:stop) faults="pwrite:2 raise:SIGTERM" want=143 ;;
    *:fail) wrap="-e trace=fsync -e inject=fsync:error=EIO:when=1" ;;
    xfsx:resync) wrap="-e trace=fsync -e inject=fsync:error=EIO:when=1" bytes=new ;;
    *:unkept)
        wrap="-e trace=fchmod,fsetxattr -e inject=fchmod,fsetxattr:error=EIO" cap=""
        [ "$who" = root ] || mode=755
        case $fs in ext4 | xfsx) bytes=new ;; esac ;;
    esac
    if { [ -n "$faults" ] && [ -z "$preload" ]; } || { [ -n "$wrap" ] && ! have strace; }; then
        echo "SKIPPED: $fs privileges, $who, $end (no fault preload or no strace)"
        return 0
    fi
    [ -n "$wrap" ] && wrap="strace -f -qq -o /dev/null $wrap"
    # shellcheck disable=SC2086 # the call and the action
    [ -n "$faults" ] && faults=$(fault_at "$scratch/porig" $faults)
    rm -f "$f" && cp "$scratch/porig" "$f" && chown "$ids" "$f" && chmod 6755 "$f" &&
        setcap cap_net_raw+ep "$f" && sync
    # shellcheck disable=SC2086 # the commands' words
    err=$($wrap $as env ${faults:+LD_PRELOAD="$ppreload" KEYVEIL_FAULTS=$faults} \
        "$m/bin/keyveil" "$f" "$f" "$key" 2>&1); rc=$?
    if [ "$end" = crash ] && ! { xfs_io -x -c shutdown "$m" && remount "$m"; }; then
        fail "$fs: cannot mount again after a shutdown"
        return 1
    fi
    got_mode=$(stat -c %a "$f") got_cap=$(getcap "$f" | awk '{ print $2 }')
    want_err=$([ "$want" = 1 ] && echo "Failed to write file '$f'" || echo "")
    if [ $rc = "$want" ] && [ "$err" = "$want_err" ] && [ "$(state "$f" "$scratch/porig")" = "$bytes" ] &&
        [ "$got_mode" = "$mode" ] && [ "$got_cap" = "$cap" ]; then
        pass "$fs: privileges, $who, $end: status $rc, $bytes bytes, mode $got_mode, capabilities '$got_cap'"
    else
        fail "$fs: privileges, $who, $end: status $rc, '$err', $(state "$f" "$scratch/porig") bytes, mode $got_mode (want $mode), capabilities '$got_cap' (want '$cap')"
    fi
    return 0
}

check_privileges_at_ends() {
    for pe_who in root owner owner-outside; do
        for pe_end in $(named_rows "$privilege_ends"); do
            privileges_at_end $pe_who "$pe_end" || return
        done
    done
}

# Each privilege alone (a rule that gave back only all three at once fails
# here), and other users: a group member who is not the owner (fchmod
# refused: the bits go, as after any writer, status 0); an owner outside
# the file's group, whose write also takes set-group-ID without group
# execution (kernels before 6.2 left it: the probe says which this one
# does). Rows: who, the file's mode, a capability or not (-), and the mode
# and capability it ends with, rewritten.
privileges_alone_rows='
root 4755 - 4755 -
root 2755 - 2755 -
root 755 cap_net_raw=ep 755 cap_net_raw=ep
owner 4755 - 4755 -
owner 2755 - 2755 -
owner 755 cap_net_raw=ep 755 -
member 6775 cap_net_raw=ep 775 -
outsider 6745 - 4745 -
outsider 2745 - 745 -
'

# privilege_alone WHO MODE CAP WANT_MODE WANT_CAP: the row of
# privileges_alone_rows.
privilege_alone() {
    who=$1 mode=$2 cap=$3 want_mode=$4 want_cap=$5
    case $who in
    root) ids=0:0 as="" ;;
    owner) ids=65534:65534 as=$unprivileged ;;
    member) ids=0:65534 as="setpriv --reuid=1000 --regid=65534 --clear-groups" ;;
    outsider) ids=65534:0 as=$unprivileged ;;
    esac
    [ "$who" = outsider ] && [ "$sgid_left" = 1 ] && want_mode=$(printf %o $((0$want_mode | 02000)))
    [ "$cap" = - ] && cap=""
    [ "$want_cap" = - ] && want_cap=""
    rm -f "$f" && cp "$scratch/porig" "$f" && chown "$ids" "$f" && chmod "$mode" "$f" &&
        { [ -z "$cap" ] || setcap "$cap" "$f"; } && sync
    err=$($as "$m/bin/keyveil" "$f" "$f" "$key" 2>&1); rc=$?
    got_mode=$(stat -c %a "$f") got_cap=$(getcap "$f" | awk '{ print $2 }')
    what="$fs: privileges, $who, mode $mode, capabilities '$cap'"
    if [ $rc = 0 ] && [ -z "$err" ] && [ "$(state "$f" "$scratch/porig")" = new ] &&
        [ "$got_mode" = "$want_mode" ] && [ "$got_cap" = "$want_cap" ]; then
        pass "$what: rewritten, mode $got_mode, capabilities '$got_cap'"
    else
        fail "$what: status $rc, '$err', $(state "$f" "$scratch/porig") bytes, mode $got_mode (want $want_mode), capabilities '$got_cap' (want '$want_cap')"
    fi
}

check_each_privilege_alone() {
    rm -f "$f" && touch "$f" && chown 65534:0 "$f" && chmod 2745 "$f" &&
        $unprivileged dd if=/dev/zero of="$f" bs=1 count=1 conv=notrunc status=none
    sgid_left=$([ "$(stat -c %a "$f")" = 2745 ] && echo 1 || echo 0)
    while read -r who mode cap want_mode want_cap; do
        [ -z "$who" ] || privilege_alone "$who" "$mode" "$cap" "$want_mode" "$want_cap" </dev/null
    done <<EOF
$privileges_alone_rows
EOF
}

# Another program changes the file's privileges while a root run is held
# (SIGSTOP, raised by the fault preload: in the copy, at its read of block
# 3; or at the overwrite's second write, block 2's, after its first): what
# it changed stays, and nothing comes back. Through a copy the run is
# refused as for any change, the file as that program left it; an
# overwrite goes on (status 0). `setcap -r` after the overwrite's first
# write, which removed the capability too, cannot be told from that write:
# no overwrite row; but a chown after it can (the file's owner is not the
# recorded one, and gets no capability). Rows: the change, the file's mode
# and capability (- for none), what it ends with through a copy and
# through an overwrite (mode and capability; mode - for no row), and its
# owner.
privileges_held_rows='
chmod-u-s 6755 cap_net_raw=ep 2755 cap_net_raw=ep 2755 - 0
setcap-r 6755 cap_net_raw=ep 6755 - - - 0
chown 6755 cap_net_raw=ep 755 - 755 - 1000
chown 755 cap_net_raw=ep 755 - 755 - 1000
other-write 4757 - 757 - 757 - 0
'

# privileges_changed CHANGE: CHANGE (a row's first field) made to $f; an
# other program's write made to what it must hold ($scratch/pexpect) too.
privileges_changed() {
    case $1 in
    chmod-u-s) chmod u-s "$f" ;;
    setcap-r) setcap -r "$f" ;;
    chown) chown 1000 "$f" ;;
    other-write)
        $unprivileged dd if="$scratch/ppatch" of="$f" bs=4096 conv=notrunc status=none
        dd if="$scratch/ppatch" of="$scratch/pexpect" bs=4096 conv=notrunc status=none ;;
    esac
}

# privileges_held CHANGE MODE CAP COPY_MODE COPY_CAP OVER_MODE OVER_CAP
# OWNER: the row of privileges_held_rows; the run is held at $hold.
privileges_held() {
    change=$1 mode=$2 cap=$3 owner=$8
    if [ "$fs" = ext4 ]; then want_mode=$6 want_cap=$7; else want_mode=$4 want_cap=$5; fi
    [ "$want_mode" = - ] && return
    [ "$cap" = - ] && cap=""
    [ "$want_cap" = - ] && want_cap=""
    rm -f "$f" && cp "$scratch/porig" "$f" && chmod "$mode" "$f" &&
        { [ -z "$cap" ] || setcap "$cap" "$f"; } && sync
    # The bytes it must hold: new where the overwrite goes on, else old;
    # either way with the other program's write over them.
    if [ "$fs" = ext4 ]; then cp "$scratch/new" "$scratch/pexpect"; else cp "$scratch/porig" "$scratch/pexpect"; fi
    stopped_at "$hold" "privileges_changed $change" "$f"
    want_err=$([ "$want" = 1 ] && echo "Failed to write file '$f'" || echo "")
    got_mode=$(stat -c %a "$f") got_cap=$(getcap "$f" | awk '{ print $2 }') got_owner=$(stat -c %u "$f")
    what="$fs: privileges, a root run held, $change by another program (mode $mode, capabilities '$cap')"
    if [ "$rc $(cat "$scratch/err")" = "$want $want_err" ] && cmp -s "$f" "$scratch/pexpect" &&
        [ "$got_mode" = "$want_mode" ] && [ "$got_cap" = "$want_cap" ] && [ "$got_owner" = "$owner" ]; then
        pass "$what: status $rc, mode $got_mode, capabilities '$got_cap', owner $owner"
    else
        fail "$what: status $rc, '$(cat "$scratch/err")', bytes $(cmp -s "$f" "$scratch/pexpect" && echo as expected || echo otherwise), mode $got_mode (want $want_mode), capabilities '$got_cap' (want '$want_cap'), owner $got_owner (want $owner)"
    fi
}

check_privileges_changed_held() {
    if [ -z "$preload" ]; then
        echo "SKIPPED: $fs privileges changed during a run (no fault preload: libfiu is missing)"
        return
    fi
    case $fs in
    ext4) hold=pwrite:2 want=0 ;;
    *) hold=pread:3 want=1 ;;
    esac
    head -c 4096 /dev/urandom > "$scratch/ppatch"
    while read -r change mode cap copy_mode copy_cap over_mode over_cap owner; do
        [ -z "$change" ] ||
            privileges_held "$change" "$mode" "$cap" "$copy_mode" "$copy_cap" "$over_mode" "$over_cap" "$owner" </dev/null
    done <<EOF
$privileges_held_rows
EOF
    rm -f "$scratch/ppatch" "$scratch/pexpect"
}

# On xfs's commit, a change that lands between the tool's last look and
# the commit (strace holds the commit's call 3 s) makes xfs refuse it, and
# the file is left as the other program left it: an owner's run, and
# `chmod ug-s`, which is just what the commit would have taken, is not
# undone.
check_chmod_during_commit() {
    have strace && kernel_from 6.12 || return
    rm -f "$f" && cp "$scratch/porig" "$f" && chown 65534:65534 "$f" && chmod 6755 "$f" && sync
    # shellcheck disable=SC2086 # the command's words
    strace -f -qq -o "$scratch/ptrace" -e trace=ioctl $unprivileged "$m/bin/keyveil" "$f" "$f" "$key"
    commit=$(grep ' ioctl(' "$scratch/ptrace" | grep -n '0x58, 0x83, ' | cut -d: -f1)
    rm -f "$f" && cp "$scratch/porig" "$f" && chown 65534:65534 "$f" && chmod 6755 "$f" && sync
    # shellcheck disable=SC2086 # the command's words
    strace -f -qq -o /dev/null -e trace=ioctl -e inject=ioctl:delay_enter=3000000:when="${commit:-1}" \
        $unprivileged "$m/bin/keyveil" "$f" "$f" "$key" 2>"$scratch/err" & pid=$!
    sleep 1 && chmod ug-s "$f"
    reap $pid 60; rc=$?
    if [ -n "$commit" ] && [ "$rc $(cat "$scratch/err")" = "1 Failed to write file '$f'" ] &&
        [ "$(state "$f" "$scratch/porig")" = old ] && [ "$(stat -c %a "$f")" = 755 ]; then
        pass "$fs: privileges, chmod ug-s during the commit (ioctl $commit): refused, mode 755 stays"
    else
        fail "$fs: privileges, chmod ug-s during the commit (ioctl $commit): status $rc, '$(cat "$scratch/err")', $(state "$f" "$scratch/porig") bytes, mode $(stat -c %a "$f") (want 755)"
    fi
    rm -f "$scratch/ptrace"
}

# A sparse file larger than the free space, refused once its holes'
# reservation ran out of room (the free-space check made blind, as in
# sparse_refusal_rows): the reservation wrote to it too.
check_sparse_reservation() {
    have strace || return
    rm -f "$f" && truncate -s 400M "$f" && printf start | dd of="$f" conv=notrunc status=none &&
        chown 65534:65534 "$f" && chmod 6755 "$f" && sync
    # shellcheck disable=SC2086 # the command's words
    err=$(strace -f -qq -o /dev/null -e trace=fstatfs -e inject=fstatfs:error=EIO \
        $unprivileged "$m/bin/keyveil" "$f" "$f" "$key" 2>&1); rc=$?
    if [ $rc = 1 ] && [ "$err" = "Failed to write file '$f'" ] && [ "$(stat -c %a "$f")" = 6755 ]; then
        pass "$fs: privileges, owner, sparse file refused after its reservation: mode 6755"
    else
        fail "$fs: privileges, sparse file refused after its reservation: status $rc, '$err', mode $(stat -c %a "$f")"
    fi
}

# ==== xfs overwritten where it lies: shared extents, the give-back =========
# Mounted largeio,allocsize=1m: st_blksize then says 1 MiB, the
# filesystem's block is still 4 KiB, and a file keeps what is preallocated
# past its end.
overwrite_rows='
shared_past_first_extent  xfs
hole_given_back           xfs
'

table_overwrite() {
    [ -f "$scratch/orig" ] || random_file "$scratch/orig" 40
    run_rows "$overwrite_rows"
}

# A partly shared file with no room for a copy: its first extent is its
# own (written after the reflink), a later one is shared. Overwriting it
# would need new blocks for the shared part: refused, both files intact,
# the free space as before.
check_shared_past_first_extent() {
    cp "$scratch/orig" "$m/src" && cp --reflink=always "$m/src" "$m/c" &&
        head -c 1M /dev/urandom | dd of="$m/c" conv=notrunc status=none && sync
    cp "$m/c" "$scratch/c.before"
    fill_to "$m" 20
    before=$(free_kib "$m")
    err=$("$kv" "$m/c" "$m/c" "$key" 2>&1); rc=$?
    after=$(free_kib "$m")
    if [ $rc = 1 ] && [ "$err" = "Failed to write file '$m/c'" ] && cmp -s "$m/c" "$scratch/c.before" &&
        cmp -s "$m/src" "$scratch/orig" && [ "$after" = "$before" ]; then
        pass "$fs: file shared past its first extent, without room, refused, both intact, $after KiB free as before"
    else
        fail "$fs: file shared past its first extent, without room: status $rc, '$err', free $before KiB -> $after KiB"
    fi
    rm -f "$m/c" "$m/src" "$m/filler" "$scratch/c.before"
}

# A failing overwrite of 40 MiB and a 10000-byte hole at the end, with
# blocks preallocated past the end: the hole's reservation is given back,
# and what was preallocated stays. The overwrite fails (ENOSPC) at its
# write of block 20, half-way.
check_hole_given_back() {
    if [ -z "$preload" ]; then
        echo "SKIPPED: xfs largeio give-back (no fault preload: libfiu is missing)"
        return
    fi
    cp "$scratch/orig" "$m/h" && truncate -s $((40 * 1048576 + 10000)) "$m/h" &&
        fallocate -n -o $((40 * 1048576 + 65536)) -l $((1048576 - 65536)) "$m/h" && sync
    fill_to "$m" 24
    blocks=$(stat -c %b "$m/h")
    point=$(fault_at "$m/h" write:20 fail:ENOSPC)
    err=$(LD_PRELOAD=$preload KEYVEIL_FAULTS=$point "$kv" "$m/h" "$m/h" "$key" 2>&1); rc=$?
    if [ $rc = 1 ] && [ "$err" = "Failed to write file '$m/h'" ] &&
        head -c $((40 * 1048576)) "$m/h" | cmp -s - "$scratch/orig" &&
        [ "$(tail -c +$((40 * 1048576 + 1)) "$m/h" | tr -d '\0' | wc -c)" = 0 ] &&
        [ "$(stat -c %s:%b "$m/h")" = "$((40 * 1048576 + 10000)):$blocks" ]; then
        pass "$fs largeio: failed overwrite gives the hole back, $blocks sectors as before"
    else
        fail "$fs largeio: failed overwrite: status $rc, '$err', $blocks sectors -> $(stat -c %b "$m/h")"
    fi
    rm -f "$m/h" "$m/filler"
}

# ==== xfs: the copy's blocks go back with the run ===========================
copy_blocks_rows='
copy_freed_at_once  xfs
'

table_copy_blocks() { run_rows "$copy_blocks_rows"; }

# The copy is cloned onto the file, so the two share extents until the
# copy's blocks are freed; xfs frees an unnamed file's blocks in the
# background after its close, so the run must empty it first. Checked
# right after a run, and by a second run through another name of the same
# file, a bind mount of it onto an ext4 directory (where no copy can be
# made beside it: overwritten, which refuses shared extents), started the
# moment the first ends.
check_copy_freed_at_once() {
    if ! e=$(make_fs ext4 64); then
        echo "SKIPPED: $fs copy freed at once (cannot make or mount the ext4 image)"
        return
    fi
    random_file "$scratch/borig" 32
    cp "$scratch/borig" "$m/b" && touch "$e/b" && mount --bind "$m/b" "$e/b" && sync
    "$kv" "$scratch/borig" "$scratch/bnew" "$key"
    "$kv" "$m/b" "$m/b" "$key"; rc=$?
    shared=$(filefrag -v "$m/b" | grep -c shared)
    if [ $rc = 0 ] && [ "$shared" = 0 ] && cmp -s "$m/b" "$scratch/bnew"; then
        pass "$fs: just after a run the file shares no extent with its copy"
    else
        fail "$fs: just after a run: status $rc, $shared shared extents"
    fi
    for try in 1 2 3 4 5 6; do
        "$kv" "$m/b" "$m/b" "$key"; rc1=$?
        err=$("$kv" "$e/b" "$e/b" "$key" 2>&1); rc2=$?
        { [ "$rc1" = 0 ] && [ "$rc2" = 0 ] && cmp -s "$m/b" "$scratch/bnew"; } || break
    done
    if [ "$rc1" = 0 ] && [ "$rc2" = 0 ] && cmp -s "$m/b" "$scratch/bnew"; then
        pass "$fs: a run through a bind mount right after one through the file's own name, 6 times: both rewritten"
    else
        fail "$fs: a run through a bind mount right after one by the file's name (try $try): status $rc1 and $rc2, '$err'"
    fi
    umount "$e/b" && umount "$e"
    rm -f "$m/b" "$scratch/borig" "$scratch/bnew"
}

# ==== xfs with exchange-range: a file the run may write but not read ========
write_only_rows='
write_only_file  xfsx
'

table_write_only() { run_rows "$write_only_rows"; }

# The exchange takes only descriptors open for reading and writing, so a
# file the run can open only for writing by its path (mode 200, the
# owner's run), read through a shell's descriptor that root opened, is
# rewritten by the clone, as on xfs without the feature.
check_write_only_file() {
    random_file "$scratch/worig" 8
    mkdir "$m/bin" "$m/w" && cp "$kv" "$m/bin/keyveil" && chown 65534:65534 "$m/w" && chmod 711 "$scratch"
    fresh "$m/w/f" "$scratch/worig" && chown 65534:65534 "$m/w/f" && chmod 200 "$m/w/f"
    # shellcheck disable=SC2016 # expanded by the inner shell
    traced "$scratch/trace" sh -c 'exec setpriv --reuid=65534 --regid=65534 --clear-groups "$1" /dev/stdin "$2" "$3" <"$2"' \
        sh "$m/bin/keyveil" "$m/w/f" "$key" 2>"$scratch/err"; rc=$?
    if [ $rc = 0 ] && [ ! -s "$scratch/err" ] && cmp -s "$m/w/f" "$scratch/new" &&
        [ "$(last_step "$scratch/trace")" = clone ] && ! grep -q '0x58, 0x8[13], ' "$scratch/trace"; then
        pass "$fs: a file its owner may write but not read, read through a shell's descriptor, rewritten by the clone"
    else
        fail "$fs: write-only file: status $rc, '$(cat "$scratch/err")', $(state "$m/w/f" "$scratch/worig") bytes, last step $(last_step "$scratch/trace")"
    fi
    rm -rf "${m:?}/w" "${m:?}/bin" "$scratch/worig"
}

# ==== The copy's checks, at the moments they guard ==========================
# Each case holds the tool at one call and changes the file from outside
# meanwhile: by strace, which holds a call 3 s once it is made (the tool
# then sits in it, which /proc shows), or by the fault preload, which stops
# the tool (SIGSTOP) as it enters a call. On $scratch/corig (8 MiB), whose
# transform is $scratch/cnew; $scratch/ctrace is the trace of a plain run
# (pread64 and ioctl, numbered), which the cases take their call numbers
# from; $commit_start is the number of the ioctl that starts xfs's commit
# there (empty on other filesystems).
copy_checks_rows='
write_after_first_block_read_again  xfs xfsx btrfs
mtime_set_back                      xfs xfsx btrfs
renamed_before_reopen               xfsx
commit_start_fails                  xfsx
no_commit_write_during_copy         xfsx
no_commit_crash_after_status_0      xfsx
'

table_copy_checks() {
    random_file "$scratch/corig" 8
    head -c 4096 /dev/urandom > "$scratch/patch"
    "$kv" "$scratch/corig" "$scratch/cnew" "$key"
    cp "$scratch/corig" "$m/c" && sync
    strace -f -n -qq -o "$scratch/ctrace" -e trace=pread64,ioctl "$kv" "$m/c" "$m/c" "$key"
    pread_nr=$(syscall_number "$scratch/ctrace" pread64)
    commit_start=$(call_number "$scratch/ctrace" 'ioctl\(.*0x58, 0x82, ' 1)
    run_rows "$copy_checks_rows"
    rm -f "$m/c" "$scratch/ctrace" "$scratch/mtime" "$scratch/cwant" "$scratch/corig" "$scratch/cnew" "$scratch/patch"
}

# The first block is read again once the file is marked: a write into it
# just after that read is seen.
check_write_after_first_block_read_again() {
    n=$(call_number "$scratch/ctrace" 'pread64\([0-9]+, .*, [0-9]+, 0\) = [0-9]' 2)
    cp "$scratch/corig" "$m/c" && sync && as_written 1
    # shellcheck disable=SC2016 # expanded by held_in_pread
    held_in_pread "${n:-0}" 0x0 'written "$m/c" 1' "$m/c"
    if [ -n "$n" ] && [ "$rc $(cat "$scratch/err")" = "1 Failed to write file '$m/c'" ] && cmp -s "$m/c" "$scratch/cwant"; then
        pass "$fs: a write into the first block just after it is read again for the copy: status 1, the write kept"
    else
        fail "$fs: a write into the first block just after its read $n: status $rc, '$(cat "$scratch/err")', $(cmp "$m/c" "$scratch/cwant" 2>&1)"
    fi
}

# Another program that writes while the copy is made, then sets the mtime
# back: the ctime tells. The tool stands still at its read of block 5 (4 MiB
# into the copy); the write lands at KiB 1200, in block 2, already copied.
check_mtime_set_back() {
    cp "$scratch/corig" "$m/c" && sync && as_written 300 && touch -m -r "$m/c" "$scratch/mtime"
    # shellcheck disable=SC2016 # expanded by stopped_at
    stopped_at pread:5 'written "$m/c" 300 && touch -m -r "$scratch/mtime" "$m/c"' "$m/c"
    if [ $rc = 77 ]; then
        echo "SKIPPED: $fs, a write during the copy with the mtime set back (no fault preload)"
    elif [ "$rc $(cat "$scratch/err")" = "1 Failed to write file '$m/c'" ] && cmp -s "$m/c" "$scratch/cwant"; then
        pass "$fs: a write during the copy with the mtime set back: status 1, the write kept"
    else
        fail "$fs: a write during the copy with the mtime set back: status $rc, '$(cat "$scratch/err")', $(cmp "$m/c" "$scratch/cwant" 2>&1)"
    fi
}

# A file renamed onto OUT's path between the tool's open of it and its
# open again for the lock and the exchange is another file: it keeps its
# bytes, and the file the tool opened is rewritten.
check_renamed_before_reopen() {
    cp "$scratch/corig" "$m/c" && ln -f "$m/c" "$m/c.link" && head -c 1M /dev/urandom > "$m/other" &&
        cp "$m/other" "$scratch/other" && sync
    # shellcheck disable=SC2016 # expanded by stopped_at
    stopped_at open:again 'mv "$m/other" "$m/c"' "$m/c"
    if [ $rc = 77 ]; then
        echo "SKIPPED: $fs, a file renamed onto OUT's path before the reopen (no fault preload)"
    elif [ "$rc $(cat "$scratch/err")" = "0 " ] && cmp -s "$m/c" "$scratch/other" && cmp -s "$m/c.link" "$scratch/cnew"; then
        pass "$fs: a file renamed onto OUT's path before the tool opens it again keeps its bytes"
    else
        fail "$fs: a file renamed onto OUT's path before the reopen: status $rc, '$(cat "$scratch/err")', renamed file $(cmp -s "$m/c" "$scratch/other" && echo kept || echo changed), the tool's file $(cstate "$m/c.link")"
    fi
    rm -f "$m/c" "$m/c.link" "$m/other" "$scratch/other"
}

# The commit cannot be started for another reason than an old kernel
# (EIO): refused, the file untouched.
check_commit_start_fails() {
    cp "$scratch/corig" "$m/c" && sync
    err=$(strace -f -qq -o /dev/null -e trace=ioctl -e inject=ioctl:error=EIO:when="${commit_start:-1}" \
        "$kv" "$m/c" "$m/c" "$key" 2>&1); rc=$?
    if [ -n "$commit_start" ] && [ "$rc $err" = "1 Failed to write file '$m/c'" ] && cmp -s "$m/c" "$scratch/corig"; then
        pass "$fs: the commit's start failing with EIO (ioctl $commit_start): status 1, the file untouched"
    else
        fail "$fs: the commit's start failing with EIO (ioctl $commit_start): status $rc, '$err', $(cstate "$m/c") bytes"
    fi
}

# Where the kernel has no commit (Linux 6.10 and 6.11, made so by the
# commit's start failing with ENOTTY), the exchange comes right after the
# tool's own check, and is synchronous: a write during the copy is kept
# with status 1, and status 0 means the new bytes survive a crash.
# no_commit: the strace arguments that make the kernel one without it.
no_commit() { echo "-e inject=ioctl:error=ENOTTY:when=${commit_start:-1}"; }

check_no_commit_write_during_copy() {
    n=$(call_number "$scratch/ctrace" 'pread64\([0-9]+, .*, [0-9]+, 4194304\) = [0-9]' 1)
    cp "$scratch/corig" "$m/c" && sync && as_written 1500
    # shellcheck disable=SC2016,SC2046 # expanded by held_in_pread; the arguments, one a word
    held_in_pread "${n:-0}" 0x400000 'written "$m/c" 1500' "$m/c" $(no_commit)
    if [ -n "$commit_start" ] && [ -n "$n" ] && [ "$rc $(cat "$scratch/err")" = "1 Failed to write file '$m/c'" ] &&
        cmp -s "$m/c" "$scratch/cwant"; then
        pass "$fs without the commit: a write during the copy: status 1, the write kept"
    else
        fail "$fs without the commit: a write during the copy (read $n): status $rc, '$(cat "$scratch/err")', $(cmp "$m/c" "$scratch/cwant" 2>&1)"
    fi
}

check_no_commit_crash_after_status_0() {
    cp "$scratch/corig" "$m/c" && sync
    # shellcheck disable=SC2046 # the arguments, one a word
    strace -f -qq -o /dev/null -e trace=ioctl $(no_commit) "$kv" "$m/c" "$m/c" "$key"; rc=$?
    xfs_io -x -c shutdown "$m"
    if remount "$m" && [ -n "$commit_start" ] && [ $rc = 0 ] && cmp -s "$m/c" "$scratch/cnew"; then
        pass "$fs without the commit: status 0, then a crash: the new bytes are there"
    else
        fail "$fs without the commit: a crash right after status $rc: the file $(cstate "$m/c")"
    fi
}

# ==== The filesystems ========================================================

# package_of PROGRAM: the Debian package that has PROGRAM.
package_of() {
    case $1 in
    mkfs.ext4) echo e2fsprogs ;;
    mkfs.xfs) echo xfsprogs ;;
    mkfs.btrfs) echo btrfs-progs ;;
    setcap | getcap) echo libcap2-bin ;;
    setpriv) echo util-linux ;;
    *) echo "$1" ;;
    esac
}

# lacking NEEDS: why a table that needs NEEDS (comma-separated: programs,
# or exchange-range: on xfsx, a kernel with it for the tool; - for
# nothing) cannot run on $fs here, printed; false if nothing lacks. Every
# table needs $fs's mkfs.
lacking() {
    lk_needs=mkfs.${fs%x}
    [ "$1" = - ] || lk_needs="$lk_needs $(echo "$1" | tr , ' ')"
    for lk_need in $lk_needs; do
        case $lk_need in
        exchange-range)
            [ $fs != xfsx ] || kernel_from 6.10 ||
                { echo "the tool runs as Linux $kernel, which has no exchange-range"; return 0; } ;;
        *) have "$lk_need" || { echo "$lk_need is missing: Debian package $(package_of "$lk_need")"; return 0; } ;;
        esac
    done
    return 1
}

# The tables, in the order they run; each gets an image of its own, of MIB
# MiB mounted with OPTIONS (- for none), on each of its FILESYSTEMS where
# what it NEEDS is here (see lacking).
tables='
sparse_refusal  64   -                     -                      ext4
in_place        320  -                     exchange-range         xfs xfsx btrfs
turns           320  -                     -                      ext4 xfs xfsx btrfs
privileges      320  -                     setcap,getcap,setpriv,exchange-range  ext4 xfs xfsx btrfs
overwrite       320  largeio,allocsize=1m  -                      xfs
copy_blocks     320  -                     mkfs.ext4              xfs
write_only      320  -                     setpriv,strace         xfsx
copy_checks     320  -                     strace                 xfs xfsx btrfs
'

have strace || echo "SKIPPED: the checks of which last step ran (strace is missing)"
for fs in ext4 xfs xfsx btrfs; do
    wanted $fs || continue
    while read -r table mib options needs where; do
        # shellcheck disable=SC2086 # the row's filesystems
        if [ -z "$table" ] || ! names "$fs" $where; then continue; fi
        if why=$(lacking "$needs"); then
            echo "SKIPPED: $fs, $table ($why)"
            continue
        fi
        [ "$options" = - ] && options=""
        if ! m=$(make_fs $fs "$mib" "$options"); then
            why="cannot make or mount the image"
            [ $fs = xfsx ] && why="$why; the exchange-range feature needs Linux 6.10 or later"
            echo "SKIPPED: $fs, $table ($why)"
            continue
        fi
        ran=$((ran + 1))
        "table_$table" </dev/null
        umount "$m" 2>/dev/null && rmdir "$m"
        rm -f "$m.img"
    done <<EOF
$tables
EOF
done

[ $ran -gt 0 ] || skip "no filesystem could be made here"
[ $failures = 0 ] || exit 1
echo "filesystem tests passed"
