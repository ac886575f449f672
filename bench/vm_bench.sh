#!/usr/bin/env bash
# update -u in the VM (Debian's kernel under QEMU, software emulation) on
# nandsim with a NAND's real timings, against flash_floor erasing, writing
# and reading back the same bytes, side by side in one boot: a 6 MiB kernel
# and a 32 MiB root filesystem into ker2 and fs2. Prints both times, their
# ratio and the peak resident memory of update -u, per architecture.
#
# Usage: bench/vm_bench.sh [--arch x86_64|armhf|both] [--small] [--runs N]
#   --arch    the guest's kernel and programs (default both)
#   --small   a 256 KiB kernel and 768 KiB filesystem, one run (CI keeps it working)
#   --runs N  timed runs of each side; the fastest of each is compared (default 3)
#
# The programs are the static production build (presets static and
# armhf-static, built here); the image is packed by the host's mkupfw.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
. scripts/deps.sh

arch=both small=0 runs=3
while [ $# -gt 0 ]; do
    case $1 in
    --arch) arch=$2; shift ;;
    --small) small=1 runs=1 ;;
    --runs) runs=$2; shift ;;
    *) echo "usage: $0 [--arch x86_64|armhf|both] [--small] [--runs N]" >&2; exit 2 ;;
    esac
    shift
done
case $arch in
both) arches="x86_64 armhf" ;;
x86_64 | armhf) arches=$arch ;;
*) echo "--arch must be x86_64, armhf or both" >&2; exit 2 ;;
esac
if [ "$small" = 1 ]; then
    export BENCH_KER_BYTES=$((256 << 10)) BENCH_FS_BYTES=$((768 << 10))
else
    export BENCH_KER_BYTES=$((6 << 20)) BENCH_FS_BYTES=$((32 << 20))
fi
export BENCH_RUNS=$runs

fwtools_build_packages
build() { # preset
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" --target update flash_floor peak_rss mkupfw >/dev/null
}
build static

work=$(mktemp -d "${TMPDIR:-/tmp}/vm-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

for a in $arches; do
    case $a in
    x86_64) preset=static ;;
    armhf) fwtools_armhf_packages; preset=armhf-static; build $preset ;;
    esac
    b=build/$preset
    log=$work/$a-console.log
    echo "== $a: update -u against erase+write+read, $((BENCH_KER_BYTES >> 10)) KiB kernel + $((BENCH_FS_BYTES >> 10)) KiB filesystem"
    VM_MEMORY=768M VM_TIMEOUT=$((600 + runs * 120)) VM_SCENARIO_TIMEOUT=$((120 + runs * 90)) \
        bash tests/vm/vm-run.sh --arch "$a" --program "$b/update/update" --program "$b/bench/flash_floor" \
        --program "$b/bench/peak_rss" --mkupfw build/static/tools/mkupfw --work "$work/$a" --log "$log" \
        bench/vm/update_floor.sh >"$work/$a.out" || { cat "$work/$a.out"; exit 1; }
    tr -d '\r' <"$log" >"$work/$a.log"
    if ! grep -q '^@@RESULT update_floor PASS' "$work/$a.log"; then
        sed -n '/^@@BEGIN update_floor/,/^@@END/p' "$work/$a.log" | tail -n 60
        exit 1
    fi
    grep '^@@BENCH [0-9]' "$work/$a.log" | sed 's/^@@BENCH /  run /'
    awk -v runs="$runs" '
        $1 == "@@BENCH" && $2 == "rss" { rss = $3 }
        $1 == "@@BENCH" && $3 == "update" {
            if (u == "" || $4 < u) u = $4
            if (f == "" || $6 < f) f = $6
        }
        END { printf "fastest of %d: update -u %.2f s, floor %.2f s, ratio %.2f; peak RSS of update -u %d KiB\n",
                     runs, u, f, u / f, rss }' "$work/$a.log"
done
