# A root filesystem one page larger than fs2: the image is refused from its
# header before anything is written (0xC07, exit status 7): ker2 and fs2 are
# untouched, the environment is not written (no mark, no record) and the
# boot settings still name bank 1.
unit_bank1
mark_partition /dev/mtd4
mark_partition /dev/mtd6
env_before="$(crc32 </dev/mtd1) $(crc32 </dev/mtd2)"
cp "$VM_DATA/upfw.bin" /dev/shm/updateFM.bin
run update -u
expect_status 7
expect_file /tmp/stderr "Image 16779264 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 16777216 bytes
Input file does not fit into device!
ErrCode(0x00000c07) 
"
expect_result_log 3079 "ErrCode(0x00000c07) "
expect_partition_marked /dev/mtd4
expect_partition_marked /dev/mtd6
expect_eq "$(crc32 </dev/mtd1) $(crc32 </dev/mtd2)" "$env_before" "environment copies"
expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK1" "bootargs"
expect_eq "$(env_value /dev/mtd1 bootcmd)" "$BOOTCMD_BANK1" "bootcmd"
expect_eq "$(env_value /dev/mtd1 upfw_incomplete)" "" "mark of bank 2"
expect_eq "$(env_value /dev/mtd1 ker2)" "" "ker2 record"
expect_eq "$(env_value /dev/mtd1 fs2)" "" "fs2 record"
