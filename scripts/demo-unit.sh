#!/usr/bin/env bash
# The main job on a simulated camera: the camera runs bank 1 (ker1 + fs1);
# a release image packed with mkupfw is installed with update -u into bank 2,
# then update -v shows what is installed and the boot settings name bank 2;
# a restart starts bank 2. Usage: demo-unit.sh BIN [DIR] (with DIR the
# camera is made there and kept).
set -euo pipefail
bin=$1
here=$(dirname "$0")
if [ $# -ge 2 ]; then
    unit=$2
else
    unit=$(mktemp -d /tmp/camera.XXXXXX)
    trap 'rm -rf "$unit"' EXIT
fi
export SIM_ROOT=$unit
"$here/sim-camera.sh" create "$unit"
mkdir -p "$unit/release/root/etc/upfw"

# Components of a release: both boot-loader builds, kernel, root filesystem,
# the auxiliary file and the release's own update program.
head -c 40000 /dev/urandom >"$unit/release/bld.bin"
head -c 40000 /dev/urandom >"$unit/release/bld2.bin"
head -c 300000 /dev/urandom >"$unit/release/kernel.bin"
# The root filesystem: a tar archive, as the simulated camera reads one,
# with the release's version floor.
head -c 700000 /dev/urandom >"$unit/release/root/payload"
printf '43.7.0.80\n' >"$unit/release/root/etc/upfw/min-version"
tar -cf "$unit/release/rootfs.tar" -C "$unit/release/root" --owner=0 --group=0 .
printf 'demo configuration\n' >"$unit/release/DOZ_config.bin"
cp "$bin/update/update-sim" "$unit/release/update"

echo "== mkupfw: pack the release into /dev/shm/updateFM.bin"
"$bin/tools/mkupfw" -o "$unit/dev/shm/updateFM.bin" --date 2021-09-27 --ai 0x21 \
    --cmd "$unit/release/update" --version-cmd 0.1.0.1 \
    --bld "$unit/release/bld.bin" --version-bld 43.7.2.12 \
    --bld2 "$unit/release/bld2.bin" --version-bld2 43.7.3.12 \
    --ker "$unit/release/kernel.bin" --version-ker 43.7.0.80 \
    --fs "$unit/release/rootfs.tar" --version-fs 43.7.0.80 \
    --tool "$unit/release/DOZ_config.bin" --version-tool 1.0.0.0

echo
echo "== update -v: installed before the update"
"$bin/update/update-sim" -v

echo
echo "== update -u: install the release into the idle bank"
"$bin/update/update-sim" -u

echo
echo "== result log /mnt/nand/upfw.log"
tr -d '\0' <"$unit/mnt/nand/upfw.log"

echo
echo "== update -v: installed after the update"
"$bin/update/update-sim" -v

echo
echo "== boot settings for the next start"
"$bin/update/update-sim" --show | grep -E '^boot(args|cmd)='

# Byte for byte: the new bank holds the release's kernel and filesystem.
for part in "mtd4 kernel.bin" "mtd6 rootfs.tar"; do
    set -- $part
    size=$(stat -c %s "$unit/release/$2")
    cmp -n "$size" "$unit/dev/$1" "$unit/release/$2"
done
echo "ker2 and fs2 hold the release's kernel and root filesystem"

echo
echo "== restart: the boot loader starts the bank the settings name"
"$here/sim-camera.sh" restart "$unit"
echo "/proc/cmdline: $(cat "$unit/proc/cmdline")"
echo "/etc/upfw/min-version: $(cat "$unit/etc/upfw/min-version")"
