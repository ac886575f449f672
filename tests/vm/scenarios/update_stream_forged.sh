# Streams a unit with a key must not use: one whose manifest's signature is
# forged is refused before the first flash operation (every partition keeps
# its mark, no tool file); one with a changed byte in block 2 of its root
# filesystem ends at that block, which is never written (erased in fs2),
# with the boot loader, the tool file and the boot settings as they were.
trap 'rm -rf /etc/upfw' EXIT
mkdir -p /etc/upfw/keys
cp "$VM_DATA/release.pub" /etc/upfw/keys/release.pub

unit_bank1
for dev in /dev/mtd0 /dev/mtd4 /dev/mtd6; do
    mark_partition $dev
done
run streamed_update "$VM_DATA/forged.bin" 65536 0
expect_status 226
expect_result_log -30 "Image - refused: bad signature"
for dev in /dev/mtd0 /dev/mtd4 /dev/mtd6; do
    expect_partition_marked $dev
done
[ ! -e /mnt/nand/doz2/DOZ_config.bin ] || fail "a refused stream placed its tool file"
expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK1" "bootargs after the forged stream"

run streamed_update "$VM_DATA/changed.bin" 65536 0
expect_status 225
expect_contains /tmp/stderr "Block 2 of entry fs of the image changed after its signature was checked: not used"
expect_result_log -31 "image changed after its signature was checked!"
probe read /dev/mtd6 $((2 * 131072)) 131072
case $answer in
*erased=1) ;;
*) fail "block 2 of fs2 was written: $answer" ;;
esac
expect_partition_marked /dev/mtd0
[ ! -e /mnt/nand/doz2/DOZ_config.bin ] || fail "a changed stream placed its tool file"
expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK1" "bootargs after the changed stream"
