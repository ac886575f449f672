# ker2 page 3 (chip page 20*256+3) loses its data on its first read. The
# kernel's read() does not fail there (the ECC failure only shows in its
# statistics), so the read-back sees other data and the CRC check fails:
# 0x20E, exit status 14. Nothing is recorded, fs2 is not touched and the
# boot settings still name bank 1.
nandsim_load gravepages=$((20 * 256 + 3)):0
unit_bank1
mark_partition /dev/mtd6
cp "$VM_DATA/upfw.bin" /dev/shm/updateFM.bin
run update -u
expect_status 14
expect_contains /tmp/stdout "image_length = 0x00010800"
grep -q "^image_crc = 0x[0-9a-f]\{8\}, 0x$(crc32 <"$VM_DATA/ker.img")\$" /tmp/stdout || fail "no image_crc line with the expected CRC"
grep -q "^image_crc = 0x$(crc32 <"$VM_DATA/ker.img")," /tmp/stdout && fail "the read-back CRC matched"
expect_file /tmp/stderr "Check flash data crc failed. 
ErrCode(0x0000020e) 
"
expect_result_log 526 "ErrCode(0x0000020e) "
expect_partition_marked /dev/mtd6
env_expect_both_copies
expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK1" "bootargs"
expect_eq "$(env_value /dev/mtd1 ker2)" "" "ker2 record"
