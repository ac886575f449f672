#!/usr/bin/env bash
# The main job on a simulated camera: the camera runs bank 1 (ker1 + fs1);
# a release image packed with mkupfw is installed with update -u into bank 2,
# then update -v shows what is installed and the boot settings name bank 2.
set -euo pipefail
bin=$1
unit=$(mktemp -d /tmp/camera.XXXXXX)
trap 'rm -rf "$unit"' EXIT
export SIM_ROOT=$unit
mkdir -p "$unit/dev/shm" "$unit/mnt/nand" "$unit/proc/sys/vm" "$unit/tmp" "$unit/run" "$unit/release"
: >"$unit/proc/sys/vm/drop_caches"

# The camera's raw NAND: 2048-byte pages with 64-byte spare areas, 128 KiB
# erase blocks (512 KiB for the two boot-environment devices), all erased.
source "$(dirname "$0")/sim-camera.sh"
printf 'dev:    size   erasesize  name\n' >"$unit/proc/mtd"
sim_nand mtd0 uboot $((512 << 10)) $((128 << 10))
sim_nand mtd1 env1 $((512 << 10)) $((512 << 10))
sim_nand mtd2 env2 $((512 << 10)) $((512 << 10))
sim_nand mtd3 ker1 $((2 << 20)) $((128 << 10))
sim_nand mtd4 ker2 $((2 << 20)) $((128 << 10))
sim_nand mtd5 fs1 $((4 << 20)) $((128 << 10))
sim_nand mtd6 fs2 $((4 << 20)) $((128 << 10))

# It was booted from bank 1.
bootargs='mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc'
bootcmd='nand read 0x82000000 ker1 0x400000; bootm 0x82000000'
printf '%s\n' "$bootargs" >"$unit/proc/cmdline"
# Its chip information EEPROM (dm2016 on I2C bus 3).
chipinfo=TKC64H2701SA100E0114N00040099000
printf '%s' "$chipinfo" >"$unit/dev/i2c-3"

# Its boot environment: boot settings, chip information, and the records of
# what is installed (platform 43, boot loader build 2).
sim_env "bootargs=$bootargs" "bootcmd=$bootcmd" bootdelay=1 baudrate=115200 "chipinfo=$chipinfo" \
    "$(sim_record uboot 0x2b07020a 131072 0x07e50301)" \
    "$(sim_record ker1 0x2b070046 1245184 0x07e50301)" "$(sim_record fs1 0x2b070046 3145728 0x07e50301)"

# Components of a release: both boot-loader builds, kernel, root filesystem,
# the auxiliary file and the release's own update program.
head -c 40000 /dev/urandom >"$unit/release/bld.bin"
head -c 40000 /dev/urandom >"$unit/release/bld2.bin"
head -c 300000 /dev/urandom >"$unit/release/kernel.bin"
head -c 700000 /dev/urandom >"$unit/release/rootfs.ubifs"
printf 'demo configuration\n' >"$unit/release/DOZ_config.bin"
cp "$bin/update/update-sim" "$unit/release/update"

echo "== mkupfw: pack the release into /dev/shm/updateFM.bin"
"$bin/tools/mkupfw" -o "$unit/dev/shm/updateFM.bin" --date 2021-09-27 --ai 0x21 \
    --cmd "$unit/release/update" --version-cmd 0.1.0.1 \
    --bld "$unit/release/bld.bin" --version-bld 43.7.2.12 \
    --bld2 "$unit/release/bld2.bin" --version-bld2 43.7.3.12 \
    --ker "$unit/release/kernel.bin" --version-ker 43.7.0.80 \
    --fs "$unit/release/rootfs.ubifs" --version-fs 43.7.0.80 \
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
for part in "mtd4 kernel.bin" "mtd6 rootfs.ubifs"; do
    set -- $part
    size=$(stat -c %s "$unit/release/$2")
    cmp -n "$size" "$unit/dev/$1" "$unit/release/$2"
done
echo "ker2 and fs2 hold the release's kernel and root filesystem"
