#!/bin/sh
# Rewriting in place on real filesystems: ext4, xfs with reflink and btrfs,
# each on a loop-mounted image made here, in a private mount namespace.
# Usage: filesystems.sh KEYVEIL [FAULT_PRELOAD]
#   FAULT_PRELOAD: the LD_PRELOAD value that loads the tests' fault preload
#   (for the SIGKILL cases; they skip without it).
# Exit 77 (skipped) where none of the filesystems can be made here.
set -u
kv=$1
preload=${2:-}
key='fs key'

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for loop devices and mount"
command -v unshare >/dev/null 2>&1 || skip "unshare is missing (util-linux)"
if [ -z "${KEYVEIL_FS_PRIVATE:-}" ]; then
    why=$(unshare --mount --propagation private true 2>&1) ||
        skip "cannot make a private mount namespace: $why"
    KEYVEIL_FS_PRIVATE=1 exec unshare --mount --propagation private sh "$0" "$@"
fi

scratch=$(mktemp -d)
cleanup() {
    for m in "$scratch"/*-[0-9]*; do [ -d "$m" ] && umount "$m" 2>/dev/null; done
    rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
ran=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# make_fs TYPE MIB: a fresh TYPE filesystem of MIB MiB mounted at
# $scratch/TYPE-N; prints the mount point, or nothing if it cannot be made.
n=0
make_fs() {
    n=$((n + 1))
    img=$scratch/$1-$n.img
    mnt=$scratch/$1-$n
    mkdir -p "$mnt"
    truncate -s "${2}M" "$img"
    case $1 in
    ext4) mkfs.ext4 -q "$img" ;;
    xfs) mkfs.xfs -q -m reflink=1 "$img" ;;
    btrfs) mkfs.btrfs -q "$img" ;;
    esac >"$scratch/mkfs.log" 2>&1 || { echo "cannot make $1: $(tail -1 "$scratch/mkfs.log")" >&2; return 1; }
    mount -o loop "$img" "$mnt" 2>"$scratch/mount.log" || { echo "cannot mount $1: $(cat "$scratch/mount.log")" >&2; return 1; }
    echo "$mnt"
}

free_kib() { sync; df --output=avail -B1K "$1" | tail -1 | tr -d ' '; }

# fill_to MNT MIB: takes space until about MIB MiB are left free.
fill_to() {
    avail=$(($(free_kib "$1") / 1024))
    [ "$avail" -gt "$2" ] && fallocate -l "$((avail - $2))M" "$1/filler"
    sync
}

# random_file PATH MIB
random_file() { head -c "$(($2 * 1048576))" /dev/urandom > "$1" && sync; }

# expect_rewritten FILE ORIGINAL: FILE holds ORIGINAL's transformed bytes
# (the distinct-OUT path, tested on its own against the byte rule, turns
# them back).
expect_rewritten() {
    "$kv" "$1" "$scratch/back" "$key" && cmp -s "$scratch/back" "$2" && ! cmp -s "$1" "$2"
}

have() { command -v "$1" >/dev/null 2>&1; }

# ---- ext4: a refused sparse file gives its reservation back -------------
if have mkfs.ext4 && m=$(make_fs ext4 64); then
    ran=$((ran + 1))
    truncate -s 200M "$m/f"
    printf 'start' | dd of="$m/f" conv=notrunc status=none
    printf 'middle' | dd of="$m/f" bs=1M seek=100 conv=notrunc status=none
    cp --sparse=always "$m/f" "$scratch/f.before"
    # Refused at once by the free-space check; then, with that check made
    # blind (strace fails fstatfs), the reservation itself runs out of space
    # and must give back what it took.
    for how in checked reserved; do
        wrap=""
        if [ $how = reserved ]; then
            have strace || { echo "SKIPPED: ext4 failed reservation (strace is missing)"; continue; }
            wrap="strace -f -o /dev/null -e trace=fstatfs -e inject=fstatfs:error=EIO"
        fi
        before=$(free_kib "$m")
        err=$($wrap "$kv" "$m/f" "$m/f" "$key" 2>&1); rc=$?
        after=$(free_kib "$m")
        if [ $rc = 1 ] && [ "$err" = "Failed to write file '$m/f'" ] && cmp -s "$m/f" "$scratch/f.before" &&
            [ "$after" -ge "$((before - 16))" ]; then  # an extent-tree block may stay
            pass "ext4: sparse file larger than the free space refused ($how), free space $before KiB -> $after KiB"
        else
            fail "ext4 sparse ($how): status $rc, '$err', free $before KiB -> $after KiB"
        fi
    done
else
    echo "SKIPPED: ext4 cases (mkfs.ext4 or a loop mount is not available)"
fi

# ---- xfs with reflink and btrfs ----------------------------------------
for fs in xfs btrfs; do
    if ! have "mkfs.$fs"; then
        echo "SKIPPED: $fs cases (mkfs.$fs is missing: Debian package ${fs}progs)"
        continue
    fi
    if ! m=$(make_fs "$fs" 320); then
        echo "SKIPPED: $fs cases (cannot make or mount the image)"
        continue
    fi
    ran=$((ran + 1))

    # Room for a second copy: rewritten through the clone, same inode and links.
    random_file "$scratch/orig" 80
    cp "$scratch/orig" "$m/f" && ln "$m/f" "$m/link" && sync
    inode=$(stat -c %i "$m/f")
    if "$kv" "$m/f" "$m/link" "$key" && expect_rewritten "$m/f" "$scratch/orig" &&
        [ "$(stat -c %i:%h "$m/f")" = "$inode:2" ]; then
        pass "$fs: rewritten in place with room for a copy, inode and links kept"
    else
        fail "$fs: rewrite with room for a copy"
    fi
    rm -f "$m/f" "$m/link"

    # A reflinked copy: rewritten, and its source never changes.
    cp "$scratch/orig" "$m/src" && cp --reflink=always "$m/src" "$m/c" && sync
    if "$kv" "$m/c" "$m/c" "$key" && expect_rewritten "$m/c" "$scratch/orig" &&
        cmp -s "$m/src" "$scratch/orig"; then
        pass "$fs: reflinked copy rewritten, its source unchanged"
    else
        fail "$fs: reflinked copy"
    fi
    rm -f "$m/c"

    # The same with no room for a copy: the shared extents would need new
    # blocks, so it is refused, and both files stay as they were.
    cp --reflink=always "$m/src" "$m/c" && fill_to "$m" 20
    err=$("$kv" "$m/c" "$m/c" "$key" 2>&1); rc=$?
    if [ $rc = 1 ] && [ "$err" = "Failed to write file '$m/c'" ] &&
        cmp -s "$m/c" "$scratch/orig" && cmp -s "$m/src" "$scratch/orig"; then
        pass "$fs: reflinked copy without room refused, both files intact"
    else
        fail "$fs: reflinked copy without room: status $rc, '$err'"
    fi
    rm -f "$m/c" "$m/src" "$m/filler"

    # An unshared file with little room: xfs overwrites it where it lies;
    # btrfs copies every write, so it is refused with the file intact.
    cp "$scratch/orig" "$m/f" && fill_to "$m" "$([ $fs = xfs ] && echo 32 || echo 20)"
    err=$("$kv" "$m/f" "$m/f" "$key" 2>&1); rc=$?
    if [ $fs = xfs ]; then
        if [ $rc = 0 ] && expect_rewritten "$m/f" "$scratch/orig"; then
            pass "xfs: unshared file with 32 MiB free rewritten"
        else
            fail "xfs: unshared file with little room: status $rc, '$err'"
        fi
    elif { [ $rc = 0 ] && expect_rewritten "$m/f" "$scratch/orig"; } ||
        { [ $rc = 1 ] && [ "$err" = "Failed to write file '$m/f'" ] && cmp -s "$m/f" "$scratch/orig"; }; then
        pass "btrfs: file short of space: status $rc, rewritten or intact"
    else
        fail "btrfs: file short of space: status $rc, '$err'"
    fi
    rm -f "$m/f" "$m/filler"

    # SIGKILL part-way: the file is as it was.
    if [ -n "$preload" ]; then
        cp "$scratch/orig" "$m/f" && sync
        LD_PRELOAD=$preload KEYVEIL_FAULTS="posix/io/rw/pwrite:40:1:sig9" \
            "$kv" "$m/f" "$m/f" "$key" 2>/dev/null; rc=$?
        if [ $rc = 137 ] && cmp -s "$m/f" "$scratch/orig"; then
            pass "$fs: SIGKILL half-way leaves the file as it was"
        else
            fail "$fs: SIGKILL half-way: status $rc"
        fi
        rm -f "$m/f"
    else
        echo "SKIPPED: $fs SIGKILL case (no fault preload: libfiu is missing)"
    fi
done

[ $ran -gt 0 ] || skip "no filesystem could be made here"
[ $failures = 0 ] || exit 1
echo "filesystem tests passed"
