# A release whose fs is a UBIFS root filesystem made into a UBI image for
# nandsim's chip (512 KiB blocks, 2048-byte pages, 512-byte sub-pages), as
# a vendor's build makes it, with the checksums of every file of its tree;
# and the same tree made for whole-page writes, which fs2 does not fit.
. "$VM_TESTS/host-image.sh"
PATH=$PATH:/usr/sbin:/sbin
for tool in mkfs.ubifs ubinize; do
    command -v $tool >/dev/null || { echo "$tool not found: install Debian's mtd-utils" >&2; exit 1; }
done

mkdir -p root/bin root/etc root/usr/share/doc
printf 'Camera root filesystem\nmade by the VM suite\n' >root/etc/issue
cp /bin/busybox root/bin/busybox
zero_file root/usr/share/zeros $((256 * 1024))
random_file root/usr/share/doc/large.bin $((700 * 1024 + 333))
(cd root && find . -type f | LC_ALL=C sort | xargs sha256sum) >sums

# ubi_image OUT SUBPAGE: the tree as a UBI image of one autoresized volume
# "rootfs" for 512 KiB blocks of 2048-byte pages with that sub-page size.
ubi_image() {
    local vid data
    vid=$(((64 + $2 - 1) / $2 * $2))
    data=$(((vid + 64 + 2047) / 2048 * 2048))
    mkfs.ubifs -r root -m 2048 -e $((512 * 1024 - data)) -c 40 -x zstd -o "$1.ubifs"
    printf '[rootfs]\nmode=ubi\nimage=%s\nvol_id=0\nvol_type=dynamic\nvol_name=rootfs\nvol_flags=autoresize\n' \
        "$1.ubifs" >"$1.ini"
    ubinize -o "$1" -p 512KiB -m 2048 -s "$2" -Q 7 "$1.ini" 2>/dev/null
    rm "$1.ubifs" "$1.ini"
}
ubi_image fs.ubi 512
ubi_image fs-pages.ubi 2048
# A kernel that ends in empty pages, as one padded to its partition does.
{ head -c $((100 * 1024)) /dev/urandom; head -c $((40 * 1024)) /dev/zero | tr '\0' '\377'; } >ker.bin
upgrade_image release.bin 0.7.0.80 ker.bin fs.ubi
upgrade_image pages.bin 0.7.0.80 ker.bin fs-pages.ubi
rm -r root fs-pages.ubi
