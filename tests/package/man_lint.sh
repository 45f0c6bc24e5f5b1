#!/bin/sh
# Fails on any note, style notes included (-W all), that mandoc gives the
# man page but one, and checks that its footer names this version.
# The one: mandoc notes any argument to .Os ("operating system explicitly
# specified"), which suits a system's own pages; for software of its own
# mdoc(7) asks for the software's name and version there, and without it
# man-db prints "BSD" in the footer. Notes about the machine rather than
# the page are left out too: an outdated mandoc.db, and a page named in
# SEE ALSO or the text that this machine has not installed (flock(2)
# comes with manpages-dev).
# Usage: man_lint.sh MAN_PAGE VERSION. Exit 77 (skipped) without mandoc.
set -eu
page=$1
version=$2
if ! command -v mandoc >/dev/null 2>&1; then
    echo "SKIPPED: mandoc is missing (Debian package mandoc)"
    exit 77
fi
grep -qx ".Os keyveil $version" "$page" || {
    echo "FAILED: the page's .Os line is not '.Os keyveil $version': $(grep '^\.Os' "$page")"
    exit 1
}
notes=$(mandoc -T lint -W all "$page" 2>&1 |
    grep -v "STYLE: operating system explicitly specified: Os keyveil " |
    grep -v '^mandoc: outdated mandoc.db ' |
    grep -v 'STYLE: referenced manual not found: Xr ') || true
if [ -n "$notes" ]; then
    echo "FAILED: mandoc's notes on the page:"
    echo "$notes"
    exit 1
fi
mandoc -T utf8 "$page" | tail -n 1 | grep -q "keyveil $version" || {
    echo "FAILED: the rendered footer does not name keyveil $version"
    exit 1
}
echo "man page clean"
