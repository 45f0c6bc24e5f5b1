#!/bin/sh
# Installs the build with cmake --install (--prefix and DESTDIR), builds the
# Debian package with cpack, unpacks it and runs the packaged binary.
# Usage: package_test.sh BUILD_DIR [HARDENED]. HARDENED 1 (the default) for
# a build with the whole of Debian's hardening, 0 for one without fortified
# calls (the sanitizers', a Debug build): its hardening and lintian are not
# checked. Exit 77 (skipped) without dpkg tools.
set -eu
build=$1
hardened=${2:-1}
for tool in cpack dpkg-deb dpkg-shlibdeps file; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIPPED: $tool is missing (Debian packages dpkg-dev and file)"
        exit 77
    fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAILED: $*"; exit 1; }

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
[ -x "$scratch/prefix/bin/keyveil" ] || fail "--prefix: no bin/keyveil"
[ -f "$scratch/prefix/share/man/man1/keyveil.1.gz" ] || fail "--prefix: no man page"
[ -f "$scratch/prefix/share/doc/keyveil/copyright" ] || fail "--prefix: no copyright file"
DESTDIR="$scratch/dest" cmake --install "$build" --prefix /opt/kv >/dev/null
[ -x "$scratch/dest/opt/kv/bin/keyveil" ] || fail "DESTDIR: no bin/keyveil"
[ -f "$scratch/dest/opt/kv/share/man/man1/keyveil.1.gz" ] || fail "DESTDIR: no man page"

(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null) || fail "cpack failed"
deb=$(ls "$scratch"/pkg/*.deb)
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"
[ "$(dpkg-deb -f "$deb" Package)" = keyveil ] || fail "wrong package name"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no libc6 in Depends"
# The binary loads nothing but libc: what a run on a small file costs.
! dpkg-deb -f "$deb" Depends | grep -q 'libstdc++\|libgcc' ||
    fail "the binary needs more than libc: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -f "$deb" Maintainer | grep -q 'keyveil' || fail "no maintainer"

dpkg-deb -x "$deb" "$scratch/root"
# Built as Debian builds: bound at load time, read-only relocations,
# fortified calls and a stack protector, and stripped of what it never reads.
bin=$scratch/root/usr/bin/keyveil
if [ "$hardened" = 1 ]; then
    readelf -d "$bin" | grep -q 'BIND_NOW' || fail "the binary is not linked with -z now"
    readelf -lW "$bin" | grep -q 'GNU_RELRO' || fail "the binary has no RELRO segment"
    readelf -sW --dyn-syms "$bin" | grep -q '__stack_chk_fail' || fail "the binary has no stack protector"
    readelf -sW --dyn-syms "$bin" | grep -q '_chk@' || fail "the binary calls no fortified function"
    ! readelf -SW "$bin" | grep -q ' \.comment ' || fail "the packaged binary keeps its .comment section"
    if command -v lintian >/dev/null 2>&1; then
        # (its warning about running as root goes to standard error)
        tags=$(lintian -I --pedantic "$deb" 2>/dev/null) || fail "lintian failed: $tags"
        [ -z "$tags" ] || fail "lintian: $tags"
    else
        echo "lintian is missing (Debian package lintian): its check left out"
    fi
else
    echo "a build without fortified calls: its hardening and lintian left out"
fi
[ -f "$scratch/root/usr/share/man/man1/keyveil.1.gz" ] || fail "the package has no gzipped man page"
gzip -dc "$scratch/root/usr/share/man/man1/keyveil.1.gz" | cmp -s - "$(dirname "$0")/../../man/keyveil.1" ||
    fail "the packaged man page is not the source's"
grep -q '^MIT License' "$scratch/root/usr/share/doc/keyveil/copyright" || fail "the package has no licence"
printf 'hello' > "$scratch/in"
# h e l l o XOR k: 0x03 0x0e 0x07 0x07 0x04
printf '\003\016\007\007\004' > "$scratch/expected"
"$scratch/root/usr/bin/keyveil" "$scratch/in" "$scratch/out" k || fail "packaged binary failed"
cmp "$scratch/out" "$scratch/expected" || fail "packaged binary wrote the wrong bytes"

# Without dpkg-shlibdeps the package would have no Depends line: cpack
# must fail, not warn. Hidden in a private mount namespace, where one can
# be had (root).
if unshare --mount true 2>/dev/null; then
    : > "$scratch/not_a_program"
    if (cd "$build" && unshare --mount sh -c \
            'mount --bind "$1" "$(command -v dpkg-shlibdeps)" && cpack -G DEB -B "$2"' \
            sh "$scratch/not_a_program" "$scratch/pkg_without") > "$scratch/without.log" 2>&1; then
        fail "cpack built a package without dpkg-shlibdeps"
    fi
    grep -q 'dpkg-shlibdeps is missing' "$scratch/without.log" ||
        fail "cpack without dpkg-shlibdeps did not say why: $(cat "$scratch/without.log")"
    ! ls "$scratch"/pkg_without/*.deb >/dev/null 2>&1 || fail "a package without Depends was left"
fi
echo "package test passed"
