#!/usr/bin/env bash
# previous_release_test.sh SOURCE SCRIPTS MKUPFW CACHE
# An image signed by this mkupfw installs on a camera running the previous
# release's update: update-sim built from the commit before the manifest
# came in, taken from git. From a file and a stream, on a camera with the
# signing key and on one without keys. Not a git checkout: skipped (77).
set -uo pipefail
src=$1 scripts=$2 mkupfw=$3 cache=$4
source "$(dirname "$0")/release.sh"

added=$(git -C "$src" log -1 --format=%H --diff-filter=A -- update/trust/signed_manifest.cpp 2>/dev/null)
[ -n "$added" ] || { echo "not a git checkout with the manifest's history: skipped"; exit 77; }
previous=$(git -C "$src" rev-parse "$added^")
old=$cache/$previous
if [ ! -x "$old/build/dev/update/update-sim" ]; then
    rm -rf "$old" && mkdir -p "$old" || exit 1
    git -C "$src" archive "$previous" | tar -x -C "$old" || exit 1
    (cd "$old" && cmake --preset dev >/dev/null && cmake --build --preset dev -j2 --target update-sim >/dev/null) ||
        { echo "FAILED: the previous release ($previous) does not build"; exit 1; }
fi
update=$old/build/dev/update/update-sim

work=$(mktemp -d "${TMPDIR:-/tmp}/previous-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
make_release "$mkupfw" "$work/plain.bin" 43.7.0.90 43.7.0.10
"$mkupfw" --keygen "$work/release" >/dev/null
"$mkupfw" --sign "$work/release.key" -i "$work/plain.bin" -o "$work/fw.bin" >/dev/null
check "signed with a manifest" UPFWMANI "$(dd if="$work/fw.bin" bs=1 skip=2048 count=8 status=none)"

for keyed in yes no; do
    for from in file stream; do
        u=$work/$keyed-$from
        "$scripts/sim-camera.sh" create "$u" >/dev/null
        if [ $keyed = yes ]; then
            mkdir -p "$u/etc/upfw/keys"
            cp "$work/release.pub" "$u/etc/upfw/keys/"
        fi
        if [ $from = file ]; then
            SIM_ROOT=$u "$update" -u "$work/fw.bin" >"$work/out" 2>&1
        else
            SIM_ROOT=$u "$update" -u - <"$work/fw.bin" >"$work/out" 2>&1
        fi
        status=$?
        check "keys: $keyed, from a $from: exit status" 0 $status
        [ $status = 0 ] || tail -5 "$work/out"
        check "keys: $keyed, from a $from: the other bank next" 2 \
            "$(SIM_ROOT=$u "$update" --show | sed -n 's/.*ubi\.mtd=fs\([12]\).*/\1/p' | head -1)"
    done
done
[ $failures = 0 ]
