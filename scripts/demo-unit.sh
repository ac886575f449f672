#!/usr/bin/env bash
# The main job on a simulated camera. For now: pack a release image from
# small component files, list it as the camera does (update -l) and verify
# its CRCs with the camera's own check; it grows into a full update.
set -euo pipefail
bin=$1
unit=$(mktemp -d /tmp/camera.XXXXXX)
trap 'rm -rf "$unit"' EXIT
export SIM_ROOT=$unit
mkdir -p "$unit/dev/shm" "$unit/mnt/nand" "$unit/release"

# Components of a demo release: a boot loader, kernel, root filesystem,
# the auxiliary file and the release's own update program.
head -c 40000 /dev/urandom >"$unit/release/bld.bin"
head -c 300000 /dev/urandom >"$unit/release/kernel.bin"
head -c 700000 /dev/urandom >"$unit/release/rootfs.ubifs"
printf 'demo configuration\n' >"$unit/release/DOZ_config.bin"
cp "$bin/update/update-sim" "$unit/release/update"

echo "== mkupfw: pack the release into /dev/shm/updateFM.bin"
"$bin/tools/mkupfw" -o "$unit/dev/shm/updateFM.bin" --date 2021-09-27 --ai 0x21 \
    --cmd "$unit/release/update" --version-cmd 0.1.0.1 \
    --bld "$unit/release/bld.bin" --version-bld 43.0.2.1 \
    --ker "$unit/release/kernel.bin" --version-ker 43.7.0.79 \
    --fs "$unit/release/rootfs.ubifs" --version-fs 43.7.0.79 \
    --tool "$unit/release/DOZ_config.bin" --version-tool 1.0.0.0

echo
echo "== update -l: list the image on the camera"
"$bin/update/update-sim" -l

echo
echo "== verify the CRC-32 of every component"
"$bin/tools/mkupfw" --verify "$unit/dev/shm/updateFM.bin"
echo "image verified"
