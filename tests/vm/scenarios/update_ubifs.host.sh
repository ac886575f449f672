# A release whose fs is a UBIFS root filesystem made into a UBI image for
# nandsim's chip (512 KiB blocks, 2048-byte pages, 512-byte sub-pages), as
# a vendor's build makes it, with the checksums of every file of its tree;
# and the same tree made for whole-page writes, which fs2 does not fit.
. "$VM_TESTS/host-image.sh"
mkdir -p root/bin root/etc root/usr/share/doc
printf 'Camera root filesystem\nmade by the VM suite\n' >root/etc/issue
cp /bin/busybox root/bin/busybox
zero_file root/usr/share/zeros $((256 * 1024))
random_file root/usr/share/doc/large.bin $((700 * 1024 + 333))
(cd root && find . -type f | LC_ALL=C sort | xargs sha256sum) >sums

# One autoresized volume for 512 KiB blocks; its UBIFS may grow to 40 blocks.
ubi_image fs.ubi root $((512 * 1024)) 512 40
ubi_image fs-pages.ubi root $((512 * 1024)) 2048 40
# A kernel that ends in empty pages, as one padded to its partition does.
{ head -c $((100 * 1024)) /dev/urandom; head -c $((40 * 1024)) /dev/zero | tr '\0' '\377'; } >ker.bin
upgrade_image release.bin 0.7.0.80 ker.bin fs.ubi
upgrade_image pages.bin 0.7.0.80 ker.bin fs-pages.ubi
rm -r root fs-pages.ubi
