#!/bin/sh
# The layers of src/ stay apart: the build's include directories refuse an
# include that runs up a layer; this refuses the two ways around them. No
# include names a folder ("../x.h", "pass/x.h"), and within a folder no
# file includes, directly or through others, one that includes it back
# (a source and its header count as one file).
# Usage: layout_check.sh SOURCE_DIR
set -u
root=$1
failures=0

pathed=$(grep -rn '#include "[^"]*/' "$root/src" "$root/tests" --include='*.h' --include='*.cpp' --include='*.c')
if [ -n "$pathed" ]; then
    echo "FAILED: includes that name a folder:"
    echo "$pathed"
    failures=1
fi

for dir in "$root"/src/*/; do
    # Edges "unit included" between the units of this folder.
    edges=$(for f in "$dir"*.h "$dir"*.cpp; do
        [ -f "$f" ] || continue
        unit=$(basename "$f"); unit=${unit%.*}
        sed -n 's/^#include "\([^"]*\)\.h".*/\1/p' "$f" | while read -r to; do
            [ "$to" != "$unit" ] && [ -f "$dir$to.h" ] && echo "$unit $to"
        done
    done | sort -u)
    # A cycle: some unit reaches itself. The folders are small, so the
    # closure is taken by repeated joins.
    cycle=$(echo "$edges" | awk '
        NF == 2 { reach[$1 SUBSEP $2] = 1; units[$1]; units[$2] }
        END {
            do {
                grew = 0
                for (k in reach) {
                    split(k, p, SUBSEP)
                    for (u in units)
                        if ((p[2] SUBSEP u) in reach && !((p[1] SUBSEP u) in reach)) {
                            reach[p[1] SUBSEP u] = 1; grew = 1
                        }
                }
            } while (grew)
            for (u in units) if ((u SUBSEP u) in reach) print u
        }')
    if [ -n "$cycle" ]; then
        echo "FAILED: in $dir these files include one another in a loop:" $cycle
        failures=1
    fi
done
[ $failures = 0 ] && echo "layout clean"
exit $failures
