#!/bin/sh
# Fails on any warning mandoc finds in the man page. Exit 77 (skipped)
# without mandoc.
set -eu
if ! command -v mandoc >/dev/null 2>&1; then
    echo "SKIPPED: mandoc is missing (Debian package mandoc)"
    exit 77
fi
mandoc -T lint -W warning "$1"
mandoc -T utf8 "$1" >/dev/null
echo "man page clean"
