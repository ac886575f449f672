#!/usr/bin/env bash
# update -u in the VM (Debian's kernel under QEMU, software emulation) on
# nandsim with a NAND's real timings, against flash_floor erasing, writing
# and reading back the same bytes (every page, empty or not), side by side
# in one boot, for two releases into ker2 and fs2: a 6 MiB kernel and a
# 32 MiB root filesystem of random bytes, and a realistic one: a kernel
# filled with 0xFF to its last erase block and a UBI image of a small root
# tree (made by mkfs.ubifs and ubinize for nandsim's chip, with room to
# grow); and update -u - with the same images piped in. Prints the times and
# their ratios to the floor, per architecture and release, and to the floor
# plus the saves of the boot environment that an install makes; then, in
# the same boot on nandsim without delays, the peak resident memory of
# update -u at a 4 MiB and a 256 MiB image, for the static build, for the
# release build (C library shared, as the camera's root filesystem has it)
# and for the static update -u - reading a pipe.
#
# Usage: bench/vm_bench.sh [--arch x86_64|armhf|both] [--small] [--runs N] [--saves N] [--baseline REV]
#   --arch    the guest's kernel and programs (default both)
#   --small   a 256 KiB kernel and 768 KiB filesystem, a UBI image of a few
#             files, one run, memory at 1 and 8 MiB (CI keeps it working)
#   --runs N  timed runs of each side; the fastest of each is compared (default 3)
#   --saves N saves of the boot environment an install of a kernel and a
#             root filesystem makes (default 2: the mark, and the records
#             with the boot settings)
#   --baseline REV  also times update -u and update -u - of git revision REV (built from
#             a copy of that revision) in each run, for before/after figures
#
# The programs are the production builds (presets static and armhf-static,
# release and armhf-release, built here; the release update runs with the
# toolchain's C library and loader); the images are packed by the host's
# mkupfw. CMAKE_BUILD_PARALLEL_LEVEL bounds the build's jobs.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
. scripts/deps.sh

arch=both small=0 runs=3 saves=2 baseline=
while [ $# -gt 0 ]; do
    case $1 in
    --arch) arch=$2; shift ;;
    --small) small=1 runs=1 ;;
    --runs) runs=$2; shift ;;
    --saves) saves=$2; shift ;;
    --baseline) baseline=$2; shift ;;
    *) echo "usage: $0 [--arch x86_64|armhf|both] [--small] [--runs N] [--saves N] [--baseline REV]" >&2; exit 2 ;;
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
    export BENCH_RSS_MIB_SMALL=1 BENCH_RSS_MIB_LARGE=8
    export BENCH_ROOT_APP_BYTES=$((128 << 10)) BENCH_ROOT_LIBS=
else
    export BENCH_KER_BYTES=$((6 << 20)) BENCH_FS_BYTES=$((32 << 20))
    export BENCH_RSS_MIB_SMALL=4 BENCH_RSS_MIB_LARGE=256
    # The host's C and C++ runtimes stand for the camera's libraries.
    export BENCH_ROOT_APP_BYTES=$((6 << 20)) BENCH_ROOT_LIBS="libc.so.6 libm.so.6 libstdc++.so.6"
fi
export BENCH_RUNS=$runs BENCH_SAVES=$saves

fwtools_build_packages
build() { # preset target...
    local preset=$1
    shift
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target "$@" >/dev/null
}
build static update flash_floor peak_rss mkupfw

work=$(mktemp -d "${TMPDIR:-/tmp}/vm-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -n "$baseline" ]; then
    mkdir "$work/baseline"
    git archive "$baseline" | tar -x -C "$work/baseline"
fi

for a in $arches; do
    case $a in
    x86_64)
        static=build/static release=release
        libc=(/lib64/ld-linux-x86-64.so.2=lib64/ld-linux-x86-64.so.2
            /lib/x86_64-linux-gnu/libc.so.6=lib/x86_64-linux-gnu/libc.so.6)
        ;;
    armhf)
        fwtools_armhf_packages
        build armhf-static update flash_floor peak_rss
        static=build/armhf-static release=armhf-release
        libc=(/usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3=lib/ld-linux-armhf.so.3
            /usr/arm-linux-gnueabihf/lib/libc.so.6=lib/arm-linux-gnueabihf/libc.so.6)
        ;;
    esac
    build $release update
    files=(--file "build/$release/update/update=bin/update-release")
    if [ -n "$baseline" ]; then
        (cd "$work/baseline" && build "${static#build/}" update)
        files+=(--file "$work/baseline/$static/update/update=bin/update-baseline")
    fi
    for f in "${libc[@]}"; do files+=(--file "$(realpath "${f%%=*}")=${f#*=}"); done
    echo "== $a: update -u against erase+write+read"
    # One boot per scenario: the memory figure's images (hundreds of MiB in
    # the initramfs) would otherwise lie in the timed boot's root file
    # system, where every drop of the page cache that update makes walks
    # them, as a unit's would not.
    : >"$work/$a.log"
    for s in update_floor update_rss; do
        log=$work/$a-$s-console.log
        # Memory for the images (in the initramfs and in tmpfs) and for what
        # nandsim keeps of the written pages.
        VM_MEMORY=1536M VM_TIMEOUT=$((900 + runs * 240)) VM_SCENARIO_TIMEOUT=$((300 + runs * 180)) \
            bash tests/vm/vm-run.sh --arch "$a" --program "$static/update/update" --program "$static/bench/flash_floor" \
            --program "$static/bench/peak_rss" "${files[@]}" --mkupfw build/static/tools/mkupfw --work "$work/$a-$s" \
            --log "$log" "bench/vm/$s.sh" >"$work/$a-$s.out" || { cat "$work/$a-$s.out"; exit 1; }
        tr -d '\r' <"$log" >>"$work/$a.log"
        if ! grep -q "^@@RESULT $s PASS" "$work/$a.log"; then
            sed -n "/^@@BEGIN $s/,/^@@END/p" "$work/$a.log" | tail -n 60
            exit 1
        fi
    done
    sed -n 's/^realistic image: /  realistic image: /p' "$work/$a-update_floor/update_floor.host.out"
    awk -v runs="$runs" -v saves="$saves" '
        function least(name, v) { if (!(name in best) || v < best[name]) best[name] = v }
        $1 == "@@BENCH" && $4 == "update" {
            printf "  %s run %d: update -u %.2f s, floor %.2f s, ratio %.2f; update -u - %.2f s, ratio %.2f",
                   $2, $3, $5, $7, $5 / $7, $9, $9 / $7
            if ($10 == "baseline") { printf "; baseline %.2f s, ratio %.2f", $11, $11 / $7; least($2 " baseline", $11) }
            if ($12 == "baseline_stream") {
                printf "; baseline -u - %.2f s, ratio %.2f", $13, $13 / $7; least($2 " baseline_stream", $13)
            }
            printf "\n"
            least($2 " update", $5); least($2 " floor", $7); least($2 " stream", $9)
        }
        $1 == "@@BENCH" && $2 == "saves" {
            printf "  run %d: %d saves of the boot environment %.2f s\n", $3, saves, $4
            least("saves", $4)
        }
        $1 == "@@BENCH" && $2 == "rss" {
            if (!($3 in first)) { first[$3] = $5; small[$3] = $4 " MiB image " $5 " KiB" }
            else printf "peak RSS of %s: %s, %d MiB image %d KiB, difference %d KiB\n",
                        what[$3], small[$3], $4, $5, $5 - first[$3]
        }
        BEGIN {
            what["static"] = "update -u, static build"
            what["release"] = "update -u, release build"
            what["stream"] = "update -u - (image piped in), static build"
            what["signed"] = "update -u of the image signed, on a unit with its key, static build"
            what["signed-stream"] = "update -u - of the image signed, on a unit with its key, static build"
            goal["random"] = "1.05"; goal["ubi"] = "1.00"; goal["signed"] = "within 2 % of the baseline"
            title["random"] = "random image"; title["ubi"] = "realistic image (UBI)"
            title["signed"] = "random image signed, on a unit with its key"
        }
        END {
            sv = best["saves"]
            split("random ubi signed", images, " ")
            for (i = 1; i <= 3; ++i) {
                im = images[i]
                u = best[im " update"]; f = best[im " floor"]; st = best[im " stream"]
                printf "%s, fastest of %d: update -u %.2f s, update -u - %.2f s, floor %.2f s: ratio %.2f and %.2f (goal %s)\n",
                       title[im], runs, u, st, f, u / f, st / f, goal[im]
                printf "%s, fastest of %d: floor and %d saves (%.2f s) %.2f s: update -u %.2f, update -u - %.2f\n",
                       title[im], runs, saves, sv, f + sv, u / (f + sv), st / (f + sv)
                if ((im " baseline") in best)
                    printf "%s, fastest of %d: baseline update -u %.2f s, update -u - %.2f s; update -u - against the baseline %.3f\n",
                           title[im], runs, best[im " baseline"], best[im " baseline_stream"], st / best[im " baseline_stream"]
            }
        }' "$work/$a.log"
done
